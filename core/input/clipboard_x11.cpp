#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>

#include "core/input/clipboard_x11.hpp"
#include "core/input/selection_owner.hpp"
#include "core/support/may_block.hpp"
#include "core/support/task_queue.hpp"
#include "core/support/text.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo {
namespace {

using Clock = std::chrono::steady_clock;

// The owner's answers, as requests on the clipboard's connection.
class XcbSelectionWire final : public SelectionWire {
  public:
    explicit XcbSelectionWire(xcb_connection_t* c) : c_(c) {}

    void replaceProperty(SelectionWindow window, SelectionAtom property, SelectionAtom type,
                         std::uint8_t format, std::string_view data) override {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                            static_cast<std::uint32_t>(data.size() / (format / 8)), data.data());
    }

    void watchProperties(SelectionWindow window, bool on) override {
        const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    }

    void answer(const SelectionRequest& request, SelectionAtom property) override {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    std::optional<AtomList> readAtoms(SelectionWindow window, SelectionAtom property) override {
        xcb::Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            nullptr));
        if (!r || r->format != 32) {
            return std::nullopt;
        }
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / 4;
        const auto* raw = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
        return AtomList{r->type, std::vector<SelectionAtom>(raw, raw + count)};
    }

  private:
    xcb_connection_t* c_;
};

class X11Clipboard final : public ClipboardAccess {
  public:
    explicit X11Clipboard(ClipboardOptions options)
        : options_(std::move(options)), conn_(options_.display), wire_(conn_.get()) {
        if (!conn_.usable() || jobs_.wakeFd() < 0) {
            return;
        }
        window_ = xcb_generate_id(conn_.get());
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, conn_.root(), -10, -10, 1, 1,
                          0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        for (auto& [atom, name] : atomNames()) {
            *atom = xcb::internAtom(conn_.get(), name);
        }
        owner_.emplace(SelectionAtoms{clipboard_, targets_, multiple_, incr_, XCB_ATOM_ATOM},
                       std::size_t{xcb_get_maximum_request_length(conn_.get())} * 4);
        xcb_flush(conn_.get());
        thread_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        if (thread_.joinable()) {
            // What this process still owns would die with its window: hand it over first.
            call<bool>([this] { return handOff(); },
                       options_.handoffTimeout + std::chrono::seconds(2));
            jobs_.close();
            joinOrDetach(thread_);
        }
    }

    std::optional<std::string> readString() override {
        return call<std::optional<std::string>>([this] { return readText(); },
                                                options_.readTimeout * 2 + std::chrono::seconds(2))
            .value_or(std::nullopt);
    }

    void writeString(const std::string& text) override {
        call<bool>([this, text] { return own(textItems(text)); }, std::chrono::seconds(5));
    }

    std::optional<ClipboardSnapshot> takeSnapshot() override {
        return call<std::optional<ClipboardSnapshot>>(
                   [this] { return snapshot(); },
                   options_.snapshotTimeout + options_.readTimeout + std::chrono::seconds(2))
            .value_or(std::nullopt);
    }

    void restoreSnapshot(const ClipboardSnapshot& snap) override {
        call<bool>(
            [this, snap] {
                std::vector<OwnedItem> items;
                for (const auto& item : snap.items) {
                    items.push_back({atom(item.target), atom(item.type), item.format, item.data});
                }
                return own(std::move(items));
            },
            std::chrono::seconds(5));
    }

  private:
    std::vector<std::pair<xcb_atom_t*, const char*>> atomNames() {
        return {{&clipboard_, "CLIPBOARD"},
                {&targets_, "TARGETS"},
                {&utf8_, "UTF8_STRING"},
                {&text_, "TEXT"},
                {&textPlainUtf8_, "text/plain;charset=utf-8"},
                {&incr_, "INCR"},
                {&manager_, "CLIPBOARD_MANAGER"},
                {&saveTargets_, "SAVE_TARGETS"},
                {&multiple_, "MULTIPLE"},
                {&timestamp_, "TIMESTAMP"},
                {&delete_, "DELETE"},
                {&insertSelection_, "INSERT_SELECTION"},
                {&insertProperty_, "INSERT_PROPERTY"},
                {&property_, "OVANE_VAVIRI_SELECTION"}};
    }

    // Runs `job` on the owner thread and waits for its answer; nothing when the thread is
    // gone or does not answer within `limit`.
    template <typename R>
    std::optional<R> call(std::function<R()> job, std::chrono::milliseconds limit) {
        assertMayBlock("presse-papiers X11");
        if (!thread_.joinable()) {
            return std::nullopt;
        }
        if (std::this_thread::get_id() == thread_.get_id()) {
            return job();
        }
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!jobs_.post([promise, job = std::move(job)] { promise->set_value(job()); })) {
            return std::nullopt;
        }
        if (future.wait_for(limit) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    bool alive() const { return xcb_connection_has_error(conn_.get()) == 0; }

    void run() {
        while (jobs_.runPending()) {
            while (auto ev = nextEvent()) {
                dispatch(ev.get());
            }
            owner_->prune(Clock::now());
            if (!alive()) {
                // Answer pending callers with "nothing" until stopped.
                waitForWork(100);
                continue;
            }
            waitForWork(200);
        }
    }

    xcb::Reply<xcb_generic_event_t> nextEvent() {
        return xcb::Reply<xcb_generic_event_t>(xcb_poll_for_event(conn_.get()));
    }

    // Sleeps until X has something, a job arrives, or `ms` pass.
    void waitForWork(int ms) {
        xcb_flush(conn_.get());
        pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0},
                         {jobs_.wakeFd(), POLLIN, 0}};
        poll(fds, 2, ms);
    }

    // The answer to our request to convert `selection` (to `target` when one is given).
    xcb::Reply<xcb_generic_event_t> waitSelectionNotify(xcb_atom_t selection,
                                                        std::optional<xcb_atom_t> target,
                                                        Clock::time_point deadline) {
        return waitEvent(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == window_ && n->selection == selection &&
                       (!target || n->target == *target);
            },
            deadline);
    }

    // Waits for the event `match` accepts, serving everything else meanwhile.
    xcb::Reply<xcb_generic_event_t> waitEvent(
        const std::function<bool(const xcb_generic_event_t*)>& match, Clock::time_point deadline) {
        xcb_flush(conn_.get());
        while (alive()) {
            while (auto ev = nextEvent()) {
                if (match(ev.get())) {
                    return ev;
                }
                dispatch(ev.get());
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd fd{xcb_get_file_descriptor(conn_.get()), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long>(left.count() + 1, 100)));
        }
        return nullptr;
    }

    void dispatch(const xcb_generic_event_t* ev) {
        switch (ev->response_type & 0x7F) {
            case XCB_SELECTION_REQUEST: {
                auto* e = reinterpret_cast<const xcb_selection_request_event_t*>(ev);
                owner_->onRequest({e->requestor, e->selection, e->target, e->property, e->time},
                                  wire_, Clock::now());
                break;
            }
            case XCB_SELECTION_CLEAR:
                owner_->onClear(
                    reinterpret_cast<const xcb_selection_clear_event_t*>(ev)->selection);
                break;
            case XCB_PROPERTY_NOTIFY: {
                auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
                if (e->state == XCB_PROPERTY_DELETE) {
                    owner_->onPropertyDeleted(e->window, e->atom, wire_, Clock::now());
                }
                break;
            }
            default:
                return;
        }
        xcb_flush(conn_.get());
    }

    // ---- Owning ----

    std::vector<OwnedItem> textItems(const std::string& text) {
        return {{utf8_, utf8_, 8, text},
                {textPlainUtf8_, textPlainUtf8_, 8, text},
                {text_, utf8_, 8, text},
                {XCB_ATOM_STRING, XCB_ATOM_STRING, 8, text::latin1FromUTF8(text)}};
    }

    bool own(std::vector<OwnedItem> items) {
        if (!alive()) {
            return false;
        }
        owner_->own(std::move(items));
        xcb_set_selection_owner(conn_.get(), window_, clipboard_, XCB_CURRENT_TIME);
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            conn_.get(), xcb_get_selection_owner(conn_.get(), clipboard_), nullptr));
        if (!owner || owner->owner != window_) {
            owner_->disown();
            return false;
        }
        return true;
    }

    // ---- Reading from another owner ----

    xcb_window_t currentOwner(xcb_atom_t selection) {
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            conn_.get(), xcb_get_selection_owner(conn_.get(), selection), nullptr));
        return owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
    }

    // Asks the server who owns the clipboard now: a SelectionClear may still be on its way.
    void refreshOwnership() {
        if (owner_->owns() && currentOwner(clipboard_) != window_) {
            owner_->disown();
        }
    }

    std::optional<ClipboardItem> convert(xcb_atom_t target, Clock::time_point deadline,
                                         std::size_t limit) {
        xcb_delete_property(conn_.get(), window_, property_);
        xcb_convert_selection(conn_.get(), window_, clipboard_, target, property_,
                              XCB_CURRENT_TIME);
        auto ev = waitSelectionNotify(clipboard_, target, deadline);
        if (!ev) {
            return std::nullopt;
        }
        auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get());
        if (notify->property == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        // INCR: our deletion of the property asks for each chunk, which arrives as a new
        // value.
        IncomingSelection incoming(incr_, limit);
        for (;;) {
            auto value = getProperty();
            if (!value) {
                return std::nullopt;
            }
            switch (incoming.take(std::move(*value))) {
                case IncomingSelection::Next::done:
                    return makeItem(target, incoming.value());
                case IncomingSelection::Next::failed:
                    return std::nullopt;
                case IncomingSelection::Next::chunk:
                    break;
            }
            auto chunkReady = waitEvent(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) {
                        return false;
                    }
                    auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return p->window == window_ && p->atom == property_ &&
                           p->state == XCB_PROPERTY_NEW_VALUE;
                },
                deadline);
            if (!chunkReady) {
                return std::nullopt;
            }
        }
    }

    // Reads and deletes our property (the deletion is the INCR handshake).
    std::optional<SelectionValue> getProperty() {
        xcb::Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn_.get(),
                                   xcb_get_property(conn_.get(), 1, window_, property_,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF),
                                   nullptr));
        if (!r || r->type == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        auto* bytes = static_cast<const char*>(xcb_get_property_value(r.get()));
        int len = xcb_get_property_value_length(r.get());
        return SelectionValue{r->type, r->format, std::string(bytes, bytes + std::max(len, 0))};
    }

    ClipboardItem makeItem(xcb_atom_t target, const SelectionValue& p) {
        return {atomName(target), atomName(p.type), p.format, p.data};
    }

    std::optional<std::string> readText() {
        if (!alive()) {
            return std::nullopt;
        }
        refreshOwnership();
        if (owner_->owns()) {
            // Our own content: answered here, no round trip through the server to ourselves.
            if (auto* item = owner_->item(utf8_)) {
                return item->data;
            }
            if (auto* item = owner_->item(XCB_ATOM_STRING)) {
                return text::utf8FromLatin1(item->data);
            }
            return std::nullopt;
        }
        if (currentOwner(clipboard_) == XCB_WINDOW_NONE) {
            return std::nullopt;
        }
        auto deadline = Clock::now() + options_.readTimeout;
        if (auto item = convert(utf8_, deadline, 64u << 20)) {
            return item->type == "STRING" ? text::utf8FromLatin1(item->data) : item->data;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;  // a silent owner: do not wait for it twice
        }
        if (auto item = convert(XCB_ATOM_STRING, deadline, 64u << 20)) {
            return text::utf8FromLatin1(item->data);
        }
        return std::nullopt;
    }

    std::optional<ClipboardSnapshot> snapshot() {
        if (!alive()) {
            return std::nullopt;
        }
        ClipboardSnapshot snap;
        refreshOwnership();
        if (owner_->owns()) {
            for (const auto& item : owner_->items()) {
                snap.items.push_back(
                    {atomName(item.target), atomName(item.type), item.format, item.data});
            }
            return snap;
        }
        if (currentOwner(clipboard_) == XCB_WINDOW_NONE) {
            return snap;
        }
        auto end = Clock::now() + options_.snapshotTimeout;
        auto list = convert(targets_, std::min(end, Clock::now() + options_.readTimeout), 1u << 20);
        if (!list || list->format != 32) {
            return std::nullopt;
        }
        std::vector<xcb_atom_t> atoms(list->data.size() / 4);
        std::memcpy(atoms.data(), list->data.data(), atoms.size() * 4);
        // Targets that are requests with side effects, or not data at all.
        const xcb_atom_t skipped[] = {targets_,         multiple_,       timestamp_,  delete_,
                                      insertSelection_, insertProperty_, saveTargets_};
        std::size_t total = 0;
        for (xcb_atom_t target : atoms) {
            if (std::find(std::begin(skipped), std::end(skipped), target) != std::end(skipped) ||
                target == XCB_ATOM_NONE) {
                continue;
            }
            auto now = Clock::now();
            if (now >= end || total >= options_.snapshotLimit) {
                break;
            }
            auto item = convert(target, std::min(end, now + options_.readTimeout),
                                options_.snapshotLimit - total);
            if (item && item->data.size() <= options_.snapshotLimit - total) {
                total += item->data.size();
                snap.items.push_back(std::move(*item));
            }
        }
        if (snap.items.empty()) {
            return std::nullopt;
        }
        return snap;
    }

    // ---- Shutdown ----

    bool handOff() {
        if (!alive() || !owner_->owns() || currentOwner(clipboard_) != window_ ||
            currentOwner(manager_) == XCB_WINDOW_NONE) {
            return false;
        }
        std::vector<xcb_atom_t> list;
        for (const auto& item : owner_->items()) {
            list.push_back(item.target);
        }
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, window_, property_, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(list.size()), list.data());
        xcb_convert_selection(conn_.get(), window_, manager_, saveTargets_, property_,
                              XCB_CURRENT_TIME);
        // The manager reads our targets now (served while we wait) and answers when saved.
        auto ev =
            waitSelectionNotify(manager_, std::nullopt, Clock::now() + options_.handoffTimeout);
        return ev != nullptr &&
               reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get())->property !=
                   xcb_atom_t{XCB_ATOM_NONE};
    }

    xcb_atom_t atom(const std::string& name) { return names_.atom(name); }
    std::string atomName(xcb_atom_t a) { return names_.name(a); }

    const ClipboardOptions options_;
    const xcb::Display conn_;
    XcbSelectionWire wire_;
    xcb_window_t window_ = XCB_WINDOW_NONE;

    xcb_atom_t clipboard_ = 0, targets_ = 0, utf8_ = 0, text_ = 0, textPlainUtf8_ = 0, incr_ = 0,
               manager_ = 0, saveTargets_ = 0, multiple_ = 0, timestamp_ = 0, delete_ = 0,
               insertSelection_ = 0, insertProperty_ = 0, property_ = 0;

    // Owner thread only.
    std::optional<SelectionOwner> owner_;
    xcb::AtomNames names_{conn_.get()};

    // Jobs for the owner thread, which waits on their wake-up beside the connection.
    TaskQueue jobs_{TaskQueue::Consumer::polling};
    std::thread thread_;
};

}  // namespace

std::shared_ptr<ClipboardAccess> makeX11Clipboard(ClipboardOptions options) {
    return std::make_shared<X11Clipboard>(std::move(options));
}

}  // namespace vazodizovo
