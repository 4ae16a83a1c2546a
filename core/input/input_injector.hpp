#pragma once
// Turns the operator's pointer and key messages into input events, and remembers what it holds
// pressed so that the end of a session can release it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/input/click_tracker.hpp"
#include "core/input/event_poster.hpp"
#include "core/input/input_error.hpp"
#include "core/input/pointer_mapping.hpp"

namespace vazodizovo {

struct PointerEvent;
struct KeyEvent;

class InputInjector {
  public:
    struct HeldKey {
        std::uint16_t code;
        std::uint8_t mods;
        friend bool operator==(const HeldKey&, const HeldKey&) = default;
    };
    using Clock = std::function<double()>;  // seconds since 1970

    InputInjector(PointerGeometry geometry, std::shared_ptr<EventPoster> poster,
                  Clock now = wallClock);

    // Throws InputError; nothing is posted when it does. An unknown pointer action is
    // ignored.
    void inject(const PointerEvent& event);
    void inject(const KeyEvent& event);

    // The same, from the message's fields.
    void injectPointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons, std::uint8_t action,
                       std::int16_t scrollX, std::int16_t scrollY);
    void injectKey(bool down, std::uint8_t mods, std::string_view code);

    // Releases every held key (newest first) then every held button; returns the number of
    // release events posted. Also puts back the poster's settings.
    std::int64_t releaseAll();

    void setGeometry(PointerGeometry geometry);

    // A session starts or stops sharing the screen (the secure-input probe runs only then).
    void setSharing(bool sharing);

    // Snapshots, for the owner's diagnostics and tests.
    std::vector<HeldKey> heldKeys() const;
    std::vector<PointerButton> heldButtons() const;

    static double wallClock();

  private:
    const std::shared_ptr<EventPoster> poster_;
    const Clock now_;

    mutable std::mutex lock_;
    PointerGeometry geometry_;
    std::uint8_t lastButtons_ = 0;
    ClickTracker clicks_;
    std::vector<HeldKey> heldKeys_;
    std::vector<PointerButton> heldButtons_;
    ScreenPoint lastPoint_;
};

}  // namespace vazodizovo
