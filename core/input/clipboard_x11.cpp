#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>

#include "core/input/clipboard_x11.hpp"
#include "core/input/xcb_handles.hpp"
#include "core/support/task_queue.hpp"

namespace vazodizovo {
namespace {

using Clock = std::chrono::steady_clock;

// Larger values go through INCR in chunks of this size: one huge property request would
// hold the X server (and every other client) for its whole length.
constexpr std::size_t kChunkLimit = 64 * 1024;
// An outgoing INCR transfer whose requestor stops taking chunks is dropped after this.
constexpr auto kTransferIdle = std::chrono::seconds(10);

std::string latin1FromUtf8(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        auto c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp = 0;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < in.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
            len = 2;
        } else {
            cp = '?';
            len = (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        }
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        i += len;
    }
    return out;
}

std::string utf8FromLatin1(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

struct OwnedItem {
    xcb_atom_t target;
    xcb_atom_t type;
    std::uint8_t format;
    std::string data;
};

struct OutgoingTransfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::uint8_t format;
    std::string data;
    std::size_t offset = 0;
    Clock::time_point lastActivity;
};

class X11Clipboard final : public ClipboardAccess {
  public:
    explicit X11Clipboard(ClipboardOptions options) : options_(std::move(options)) {
        int screen = 0;
        conn_ = x11::connect(options_.display, &screen);
        xcb_screen_t* s = nullptr;
        if (xcb_connection_has_error(conn_.get()) == 0) {
            s = x11::screenOf(conn_.get(), screen);
        }
        if (s == nullptr || jobs_.wakeFd() < 0) {
            return;
        }
        window_ = xcb_generate_id(conn_.get());
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, s->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        for (auto& [atom, name] : atomNames()) {
            *atom = x11::internAtom(conn_.get(), name);
        }
        maxRequestBytes_ = std::size_t{xcb_get_maximum_request_length(conn_.get())} * 4;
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
            pruneTransfers();
            if (!alive()) {
                // Answer pending callers with "nothing" until stopped.
                waitForWork(100);
                continue;
            }
            waitForWork(200);
        }
    }

    x11::Reply<xcb_generic_event_t> nextEvent() {
        return x11::Reply<xcb_generic_event_t>(xcb_poll_for_event(conn_.get()));
    }

    // Sleeps until X has something, a job arrives, or `ms` pass.
    void waitForWork(int ms) {
        xcb_flush(conn_.get());
        pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0},
                         {jobs_.wakeFd(), POLLIN, 0}};
        poll(fds, 2, ms);
    }

    // Waits for the event `match` accepts, serving everything else meanwhile.
    x11::Reply<xcb_generic_event_t> waitEvent(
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
            case XCB_SELECTION_REQUEST:
                serve(*reinterpret_cast<const xcb_selection_request_event_t*>(ev));
                break;
            case XCB_SELECTION_CLEAR: {
                auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(ev);
                if (e->selection == clipboard_) {
                    owned_.reset();
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
                if (e->state == XCB_PROPERTY_DELETE) {
                    continueTransfer(e->window, e->atom);
                }
                break;
            }
            default:
                break;
        }
    }

    // ---- Owning ----

    std::vector<OwnedItem> textItems(const std::string& text) {
        return {{utf8_, utf8_, 8, text},
                {textPlainUtf8_, textPlainUtf8_, 8, text},
                {text_, utf8_, 8, text},
                {XCB_ATOM_STRING, XCB_ATOM_STRING, 8, latin1FromUtf8(text)}};
    }

    bool own(std::vector<OwnedItem> items) {
        if (!alive()) {
            return false;
        }
        owned_ = std::move(items);
        xcb_set_selection_owner(conn_.get(), window_, clipboard_, XCB_CURRENT_TIME);
        x11::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            conn_.get(), xcb_get_selection_owner(conn_.get(), clipboard_), nullptr));
        if (!owner || owner->owner != window_) {
            owned_.reset();
            return false;
        }
        return true;
    }

    void serve(const xcb_selection_request_event_t& req) {
        xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
        bool ok = false;
        if (owned_ && req.selection == clipboard_) {
            if (req.target == targets_) {
                sendTargets(req.requestor, property);
                ok = true;
            } else if (req.target == multiple_) {
                ok = serveMultiple(req.requestor, property);
            } else if (auto it =
                           std::find_if(owned_->begin(), owned_->end(),
                                        [&](const OwnedItem& i) { return i.target == req.target; });
                       it != owned_->end()) {
                ok = sendItem(req.requestor, property, *it);
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = req.time;
        notify.requestor = req.requestor;
        notify.selection = req.selection;
        notify.target = req.target;
        notify.property = ok ? property : xcb_atom_t{XCB_ATOM_NONE};
        xcb_send_event(conn_.get(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(conn_.get());
    }

    void sendTargets(xcb_window_t requestor, xcb_atom_t property) {
        std::vector<xcb_atom_t> list{targets_, multiple_};
        for (const auto& item : *owned_) {
            list.push_back(item.target);
        }
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(list.size()), list.data());
    }

    // MULTIPLE (used by clipboard managers): the requestor's property lists (target, property)
    // pairs; each is served in turn, and a refused one has its property replaced by None.
    bool serveMultiple(xcb_window_t requestor, xcb_atom_t property) {
        x11::Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn_.get(),
                                   xcb_get_property(conn_.get(), 0, requestor, property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                   nullptr));
        if (!r || r->format != 32) {
            return false;
        }
        auto count = static_cast<std::size_t>(xcb_get_property_value_length(r.get())) / 4;
        auto* raw = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
        std::vector<xcb_atom_t> pairs(raw, raw + (count - count % 2));
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            xcb_atom_t target = pairs[i];
            xcb_atom_t where = pairs[i + 1];
            const OwnedItem* item = ownedItem(target);
            if (target == targets_ && where != XCB_ATOM_NONE) {
                sendTargets(requestor, where);
            } else if (item == nullptr || where == XCB_ATOM_NONE ||
                       !sendItem(requestor, where, *item)) {
                pairs[i + 1] = XCB_ATOM_NONE;
            }
        }
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, r->type, 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
        return true;
    }

    std::size_t chunkSize() const {
        return std::min(kChunkLimit, maxRequestBytes_ > 1024 ? maxRequestBytes_ - 1024 : 1024);
    }

    bool sendItem(xcb_window_t requestor, xcb_atom_t property, const OwnedItem& item) {
        std::uint8_t format = item.format == 16 || item.format == 32 ? item.format : 8;
        std::size_t unit = format / 8;
        if (item.data.size() <= chunkSize()) {
            xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, item.type,
                                format, static_cast<std::uint32_t>(item.data.size() / unit),
                                item.data.data());
            return true;
        }
        // INCR: announce the size, then one chunk each time the requestor deletes the property.
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(conn_.get(), requestor, XCB_CW_EVENT_MASK, &mask);
        auto size = static_cast<std::uint32_t>(item.data.size());
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1,
                            &size);
        std::erase_if(transfers_, [&](const OutgoingTransfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        transfers_.push_back({requestor, property, item.type, format, item.data, 0, Clock::now()});
        return true;
    }

    void continueTransfer(xcb_window_t window, xcb_atom_t property) {
        auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& t) {
            return t.requestor == window && t.property == property;
        });
        if (it == transfers_.end()) {
            return;
        }
        std::size_t unit = it->format / 8;
        std::size_t n = std::min(chunkSize() / unit * unit, it->data.size() - it->offset);
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, window, property, it->type,
                            it->format, static_cast<std::uint32_t>(n / unit),
                            it->data.data() + it->offset);
        if (n == 0) {
            // The zero-length chunk ends the transfer.
            std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(conn_.get(), window, XCB_CW_EVENT_MASK, &none);
            transfers_.erase(it);
        } else {
            it->offset += n;
            it->lastActivity = Clock::now();
        }
        xcb_flush(conn_.get());
    }

    void pruneTransfers() {
        auto now = Clock::now();
        std::erase_if(transfers_,
                      [&](const auto& t) { return now - t.lastActivity > kTransferIdle; });
    }

    // ---- Reading from another owner ----

    xcb_window_t currentOwner(xcb_atom_t selection) {
        x11::Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            conn_.get(), xcb_get_selection_owner(conn_.get(), selection), nullptr));
        return owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
    }

    // Asks the server who owns the clipboard now: a SelectionClear may still be on its way.
    void refreshOwnership() {
        if (owned_ && currentOwner(clipboard_) != window_) {
            owned_.reset();
        }
    }

    std::optional<ClipboardItem> convert(xcb_atom_t target, Clock::time_point deadline,
                                         std::size_t limit) {
        xcb_delete_property(conn_.get(), window_, property_);
        xcb_convert_selection(conn_.get(), window_, clipboard_, target, property_,
                              XCB_CURRENT_TIME);
        auto ev = waitEvent(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == window_ && n->selection == clipboard_ && n->target == target;
            },
            deadline);
        if (!ev) {
            return std::nullopt;
        }
        auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get());
        if (notify->property == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        auto first = getProperty();
        if (!first) {
            return std::nullopt;
        }
        if (first->type != incr_) {
            return makeItem(target, *first);
        }
        // INCR: our deletion above asked for the first chunk; each chunk arrives as a new
        // value, and an empty one ends the transfer.
        std::string data;
        for (;;) {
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
            auto chunk = getProperty();
            if (!chunk) {
                return std::nullopt;
            }
            if (chunk->data.empty()) {
                chunk->data = std::move(data);
                return makeItem(target, *chunk);
            }
            data += chunk->data;
            if (data.size() > limit) {
                return std::nullopt;
            }
        }
    }

    struct Property {
        xcb_atom_t type;
        std::uint8_t format;
        std::string data;
    };

    // Reads and deletes our property (the deletion is the INCR handshake).
    std::optional<Property> getProperty() {
        x11::Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(conn_.get(),
                                   xcb_get_property(conn_.get(), 1, window_, property_,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF),
                                   nullptr));
        if (!r || r->type == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        auto* bytes = static_cast<const char*>(xcb_get_property_value(r.get()));
        int len = xcb_get_property_value_length(r.get());
        return Property{r->type, r->format, std::string(bytes, bytes + std::max(len, 0))};
    }

    ClipboardItem makeItem(xcb_atom_t target, const Property& p) {
        return {atomName(target), atomName(p.type), p.format, p.data};
    }

    const OwnedItem* ownedItem(xcb_atom_t target) const {
        if (!owned_) {
            return nullptr;
        }
        for (const auto& item : *owned_) {
            if (item.target == target) {
                return &item;
            }
        }
        return nullptr;
    }

    std::optional<std::string> readText() {
        if (!alive()) {
            return std::nullopt;
        }
        refreshOwnership();
        if (owned_) {
            // Our own content: answered here, no round trip through the server to ourselves.
            if (auto* item = ownedItem(utf8_)) {
                return item->data;
            }
            if (auto* item = ownedItem(XCB_ATOM_STRING)) {
                return utf8FromLatin1(item->data);
            }
            return std::nullopt;
        }
        if (currentOwner(clipboard_) == XCB_WINDOW_NONE) {
            return std::nullopt;
        }
        auto deadline = Clock::now() + options_.readTimeout;
        if (auto item = convert(utf8_, deadline, 64u << 20)) {
            return item->type == "STRING" ? utf8FromLatin1(item->data) : item->data;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;  // a silent owner: do not wait for it twice
        }
        if (auto item = convert(XCB_ATOM_STRING, deadline, 64u << 20)) {
            return utf8FromLatin1(item->data);
        }
        return std::nullopt;
    }

    std::optional<ClipboardSnapshot> snapshot() {
        if (!alive()) {
            return std::nullopt;
        }
        ClipboardSnapshot snap;
        refreshOwnership();
        if (owned_) {
            for (const auto& item : *owned_) {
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
        if (!alive() || !owned_ || currentOwner(clipboard_) != window_ ||
            currentOwner(manager_) == XCB_WINDOW_NONE) {
            return false;
        }
        std::vector<xcb_atom_t> list;
        for (const auto& item : *owned_) {
            list.push_back(item.target);
        }
        xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, window_, property_, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(list.size()), list.data());
        xcb_convert_selection(conn_.get(), window_, manager_, saveTargets_, property_,
                              XCB_CURRENT_TIME);
        // The manager reads our targets now (served while we wait) and answers when saved.
        auto ev = waitEvent(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == window_ && n->selection == manager_;
            },
            Clock::now() + options_.handoffTimeout);
        return ev != nullptr &&
               reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get())->property !=
                   xcb_atom_t{XCB_ATOM_NONE};
    }

    // ---- Atoms ----

    xcb_atom_t atom(const std::string& name) {
        for (const auto& [a, n] : names_) {
            if (n == name) {
                return a;
            }
        }
        x11::Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            conn_.get(),
            xcb_intern_atom(conn_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        names_[a] = name;
        return a;
    }

    std::string atomName(xcb_atom_t a) {
        if (auto it = names_.find(a); it != names_.end()) {
            return it->second;
        }
        x11::Reply<xcb_get_atom_name_reply_t> r(
            xcb_get_atom_name_reply(conn_.get(), xcb_get_atom_name(conn_.get(), a), nullptr));
        std::string name;
        if (r) {
            name.assign(xcb_get_atom_name_name(r.get()),
                        static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
        }
        names_[a] = name;
        return name;
    }

    const ClipboardOptions options_;
    x11::Connection conn_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    std::size_t maxRequestBytes_ = 0;

    xcb_atom_t clipboard_ = 0, targets_ = 0, utf8_ = 0, text_ = 0, textPlainUtf8_ = 0, incr_ = 0,
               manager_ = 0, saveTargets_ = 0, multiple_ = 0, timestamp_ = 0, delete_ = 0,
               insertSelection_ = 0, insertProperty_ = 0, property_ = 0;

    // Owner thread only.
    std::optional<std::vector<OwnedItem>> owned_;
    std::vector<OutgoingTransfer> transfers_;
    std::map<xcb_atom_t, std::string> names_;

    // Jobs for the owner thread, which waits on their wake-up beside the connection.
    TaskQueue jobs_{TaskQueue::Consumer::polling};
    std::thread thread_;
};

}  // namespace

std::shared_ptr<ClipboardAccess> makeX11Clipboard(ClipboardOptions options) {
    return std::make_shared<X11Clipboard>(std::move(options));
}

}  // namespace vazodizovo
