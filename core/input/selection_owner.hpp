#pragma once
// The selection protocol (TARGETS, MULTIPLE, INCR for large values) as state machines fed the
// selection events, knowing nothing of the display connection, which a backend's thread pumps:
// the side that owns the selection and serves it (answering through a `SelectionWire`), and
// the side that reads another owner's value. Not thread-safe: the pumping thread alone uses
// them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vazodizovo {

using SelectionAtom = std::uint32_t;
using SelectionWindow = std::uint32_t;
inline constexpr SelectionAtom kNoAtom = 0;

// The atoms the owner speaks in, as the display interned them.
struct SelectionAtoms {
    SelectionAtom selection = kNoAtom;  // the selection served (CLIPBOARD)
    SelectionAtom targets = kNoAtom;
    SelectionAtom multiple = kNoAtom;
    SelectionAtom incr = kNoAtom;
    SelectionAtom atom = kNoAtom;  // the type of atom lists (ATOM)
};

// One representation offered: asked for as `target`, answered with `type` and `format` (8, 16
// or 32 bits a unit).
struct OwnedItem {
    SelectionAtom target = kNoAtom;
    SelectionAtom type = kNoAtom;
    std::uint8_t format = 8;
    std::string data;
};

struct SelectionRequest {
    SelectionWindow requestor = 0;
    SelectionAtom selection = kNoAtom;
    SelectionAtom target = kNoAtom;
    SelectionAtom property = kNoAtom;  // none from obsolete clients: the target is used
    std::uint32_t time = 0;
};

// What the owner asks of the display.
class SelectionWire {
  public:
    virtual ~SelectionWire() = default;
    // Replaces a window's property by `data`, in units of `format` bits.
    virtual void replaceProperty(SelectionWindow window, SelectionAtom property, SelectionAtom type,
                                 std::uint8_t format, std::string_view data) = 0;
    // Starts (or stops) hearing of a window's property changes (INCR transfers need them).
    virtual void watchProperties(SelectionWindow window, bool on) = 0;
    // Answers a request: the property holding the answer, or none for a refusal.
    virtual void answer(const SelectionRequest& request, SelectionAtom property) = 0;
    // A window's property read as a list of atoms (MULTIPLE's pairs), with its type; nothing
    // when it is not one.
    struct AtomList {
        SelectionAtom type = kNoAtom;
        std::vector<SelectionAtom> atoms;
    };
    virtual std::optional<AtomList> readAtoms(SelectionWindow window, SelectionAtom property) = 0;
};

class SelectionOwner {
  public:
    using Clock = std::chrono::steady_clock;
    // Larger values go through INCR in chunks of this size: one huge property request would
    // hold the display server (and every other client) for its whole length.
    static constexpr std::size_t chunkLimit = 64 * 1024;
    // An outgoing INCR transfer whose requestor stops taking chunks is dropped after this.
    static constexpr auto transferIdle = std::chrono::seconds(10);

    // `maxRequestBytes`: the largest request the display takes.
    SelectionOwner(SelectionAtoms atoms, std::size_t maxRequestBytes);

    // The content now served (the display already made this client the owner).
    void own(std::vector<OwnedItem> items);
    // Nothing served any more.
    void disown() { items_.reset(); }
    bool owns() const noexcept { return items_.has_value(); }
    const std::vector<OwnedItem>& items() const noexcept { return *items_; }
    // The item offered for `target`, when owning one.
    const OwnedItem* item(SelectionAtom target) const;

    // Events.
    void onRequest(const SelectionRequest& request, SelectionWire& wire, Clock::time_point now);
    // Another client took the selection.
    void onClear(SelectionAtom selection);
    // A requestor deleted a property: the next chunk of a transfer to it, if one is under way.
    void onPropertyDeleted(SelectionWindow window, SelectionAtom property, SelectionWire& wire,
                           Clock::time_point now);
    // Forgets transfers idle for too long.
    void prune(Clock::time_point now);
    std::size_t transfersUnderWay() const noexcept { return transfers_.size(); }

  private:
    struct Transfer {
        SelectionWindow requestor;
        SelectionAtom property;
        SelectionAtom type;
        std::uint8_t format;
        std::string data;
        std::size_t offset = 0;
        Clock::time_point lastActivity;
    };

    std::size_t chunkSize() const;
    void sendTargets(SelectionWindow requestor, SelectionAtom property, SelectionWire& wire);
    bool sendItem(SelectionWindow requestor, SelectionAtom property, const OwnedItem& item,
                  SelectionWire& wire, Clock::time_point now);
    bool serveMultiple(SelectionWindow requestor, SelectionAtom property, SelectionWire& wire,
                       Clock::time_point now);

    const SelectionAtoms atoms_;
    const std::size_t maxRequestBytes_;
    std::optional<std::vector<OwnedItem>> items_;
    std::vector<Transfer> transfers_;
};

// One value read from another owner's answer: given at once, or in INCR chunks (each read
// from the property once the requestor deleted it; an empty chunk ends the transfer).
struct SelectionValue {
    SelectionAtom type = kNoAtom;
    std::uint8_t format = 8;
    std::string data;
};

class IncomingSelection {
  public:
    enum class Next { done, chunk, failed };

    // An INCR transfer longer than `limit` bytes fails.
    IncomingSelection(SelectionAtom incr, std::size_t limit) : incr_(incr), limit_(limit) {}

    // Takes the next value read from the property: the answer first, then each chunk. `done`
    // once value() holds the whole value; `chunk` while more is to come.
    Next take(SelectionValue value);
    SelectionValue& value() noexcept { return value_; }

  private:
    const SelectionAtom incr_;
    const std::size_t limit_;
    bool incremental_ = false;
    SelectionValue value_;
};

}  // namespace vazodizovo
