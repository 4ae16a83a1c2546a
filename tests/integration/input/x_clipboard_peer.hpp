/*
 * Plays a second X client in clipboard tests, working through its own 1x1 input-only window that
 * listens for property changes. read and readMultiple send ConvertSelection requests and pump the
 * connection through waitFor until the matching SelectionNotify arrives, then fetch and delete the
 * answer with take; an INCR answer is put together from PropertyNotify NewValue events until an
 * empty chunk arrives. own stores items_ and selection_ and takes ownership, but requests get
 * answers only while some waitFor loop runs, either inside a read or on the startServing thread,
 * because waitFor hands every unmatched event to handle. handle answers through serve, and feeds
 * large items out in 65536-byte chunks tracked in incr_.
 */
#pragma once
// Another X client using the clipboard: reads any target (INCR included), owns a selection
// with given items and serves it (INCR for large items), or owns it and stays silent.
#include <xcb/xcb.h>

#include "core/support/xcb.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace vazodizovo::test {

// One target offered while owning: type names the property's type atom, data holds the raw bytes,
// and format is the bit size of one unit, by which serve divides the byte count.
struct PeerItem {
    std::string target;
    std::string type;
    std::string data;
    int format = 8;
};

// What a read fetched: the name of the type atom, all bytes concatenated, and whether they came by
// INCR.
struct PeerRead {
    std::string type;
    std::string data;
    bool incr = false;
};

class XClipboardPeer {
  public:
    using Clock = std::chrono::steady_clock;

    explicit XClipboardPeer(const std::string& display) : c_(xcb::connect(display)) {
        // A failed connection throws at once, so every later call can assume a live connection.
        if (xcb_connection_has_error(c_.get()) != 0) {
            throw std::runtime_error("cannot connect to " + display);
        }
        // The window goes on the root of the first screen the server lists.
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
        window_ = xcb_generate_id(c_.get());
        // PropertyChange is selected on the peer's own window so that read receives the NewValue
        // notifications of INCR chunks.
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        // Flushed so the window exists on the server before it is named as requestor or owner.
        xcb_flush(c_.get());
    }
    // Stops and joins the serving thread; destroying a still-joinable std::thread would call
    // std::terminate.
    ~XClipboardPeer() { stopServing(); }

    // Interns with only_if_exists 0, so an unknown name is created; a failed reply gives
    // XCB_ATOM_NONE. Each call is one round trip.
    xcb_atom_t atom(const std::string& name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
            xcb_intern_atom_reply(
                c_.get(),
                xcb_intern_atom(c_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()),
                nullptr),
            &free);
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    // One round trip per atom; a failed reply gives an empty string.
    std::string name(xcb_atom_t a) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&free)> r(
            xcb_get_atom_name_reply(c_.get(), xcb_get_atom_name(c_.get(), a), nullptr), &free);
        return r ? std::string(xcb_get_atom_name_name(r.get()),
                               static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())))
                 : std::string();
    }

    // Converts `selection` to `target`; nothing on refusal or after the time-out.
    std::optional<PeerRead> read(const std::string& target,
                                 const std::string& selection = "CLIPBOARD",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // PEER_PROP is the single property on the peer window that every read lands in.
        xcb_atom_t prop = atom("PEER_PROP"), sel = atom(selection), tgt = atom(target);
        // One deadline covers the whole transfer, INCR chunks included, not each wait on its own.
        auto deadline = Clock::now() + timeout;
        // Deleted first so a value left by an earlier read cannot be taken as this answer.
        xcb_delete_property(c_.get(), window_, prop);
        xcb_convert_selection(c_.get(), window_, sel, tgt, prop, XCB_CURRENT_TIME);
        // Unmatched events go to handle meanwhile, so the peer still answers requests, including
        // ones from its own reads of a selection it owns.
        auto ev = waitFor(deadline, [&](xcb_generic_event_t* e) {
            // Owners send SelectionNotify with SendEvent, which sets the top bit of response_type;
            // masking with 0x7F lets those events match.
            return (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY &&
                   reinterpret_cast<xcb_selection_notify_event_t*>(e)->selection == sel;
        });
        // A property of NONE in the notify is the owner's refusal.
        if (!ev ||
            reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        // take reads with delete set; for INCR that deletion is what tells the owner to write the
        // first chunk.
        auto first = take(prop);
        // A refused or plain answer ends here; type INCR means this value held only the size and
        // the data follows in chunks.
        if (!first || first->type != "INCR") {
            return first;
        }
        PeerRead out{"", "", true};
        for (;;) {
            // Waits for a new value on PEER_PROP, i.e. the owner's next chunk.
            auto n = waitFor(deadline, [&](xcb_generic_event_t* e) {
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->atom == prop &&
                       p->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!n) {
                return std::nullopt;
            }
            // Taking the chunk deletes the property again, which asks the owner for the one after
            // it.
            auto chunk = take(prop);
            if (!chunk) {
                return std::nullopt;
            }
            out.type = chunk->type;
            // A zero-length chunk ends the transfer. With this class as the owner, 150000 bytes
            // arrive as 65536, 65536 and 18928 bytes, then an empty chunk.
            if (chunk->data.empty()) {
                return out;
            }
            out.data += chunk->data;
        }
    }

    // One MULTIPLE request for several small targets; a refused one reads as nothing.
    std::map<std::string, std::optional<PeerRead>> readMultiple(
        const std::vector<std::string>& targets) {
        // The MULTIPLE parameter is a list of atom pairs on PEER_MULTI: target i, then PEER_PART_i
        // as the property its value should land in.
        xcb_atom_t multi = atom("PEER_MULTI");
        std::vector<xcb_atom_t> pairs;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            pairs.push_back(atom(targets[i]));
            pairs.push_back(atom("PEER_PART_" + std::to_string(i)));
        }
        // Format 32 with two atoms per target, so the count is twice the number of targets.
        xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, window_, multi, atom("ATOM_PAIR"), 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
        // Always asks for CLIPBOARD and waits a fixed 5 seconds; there is no selection or timeout
        // argument here.
        xcb_convert_selection(c_.get(), window_, atom("CLIPBOARD"), atom("MULTIPLE"), multi,
                              XCB_CURRENT_TIME);
        std::map<std::string, std::optional<PeerRead>> out;
        // Any SelectionNotify matches; the selection is not compared as it is in read.
        auto ev = waitFor(Clock::now() + std::chrono::seconds(5), [&](xcb_generic_event_t* e) {
            return (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
        });
        if (!ev ||
            reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_ATOM_NONE) {
            return out;
        }
        auto answer = take(multi);
        if (!answer) {
            return out;
        }
        // The owner rewrites the pair list, setting a property to NONE for each target it refused.
        // Pair i's property sits at bytes (2i+1)*4 to +4, e.g. target 1's at bytes 12 to 15. The
        // size check stops at a shorter answer, which leaves later targets out of the map
        // altogether.
        for (std::size_t i = 0; i < targets.size() && (2 * i + 1) * 4 < answer->data.size(); ++i) {
            xcb_atom_t where;
            std::memcpy(&where, answer->data.data() + (2 * i + 1) * 4, 4);
            // Each named part is fetched and deleted by take as a plain value; parts get no INCR
            // handling.
            out[targets[i]] = where == XCB_ATOM_NONE ? std::nullopt : take(where);
        }
        return out;
    }

    // Reads TARGETS and names each 4-byte atom with one round trip per atom; trailing bytes short
    // of a whole atom are ignored, and a failed read gives an empty list.
    std::vector<std::string> targets(const std::string& selection = "CLIPBOARD") {
        std::vector<std::string> names;
        if (auto r = read("TARGETS", selection)) {
            for (std::size_t i = 0; i + 4 <= r->data.size(); i += 4) {
                xcb_atom_t a;
                std::memcpy(&a, r->data.data() + i, 4);
                names.push_back(name(a));
            }
        }
        return names;
    }

    // Takes the selection; requests are answered only while serving (see startServing).
    void own(std::vector<PeerItem> items, const std::string& selection = "CLIPBOARD") {
        items_ = std::move(items);
        selection_ = atom(selection);
        // Takes ownership at CurrentTime; sync then waits until the server has applied it, so
        // another client's read after own sees this owner.
        xcb_set_selection_owner(c_.get(), window_, selection_, XCB_CURRENT_TIME);
        sync();
    }

    // Answers requests on a thread until stopServing(). `onRequest` may handle a request
    // itself (returning true), e.g. a clipboard manager's SAVE_TARGETS.
    void startServing(std::function<bool(const xcb_selection_request_event_t&)> onRequest = {}) {
        // The callback is stored before the thread starts, and handle reads it from there.
        onRequest_ = std::move(onRequest);
        stop_ = false;
        // The thread only pumps waitFor with a matcher that accepts nothing, so every event goes
        // to handle; each 50 ms round gives it a chance to see stop_.
        server_ = std::thread([this] {
            while (!stop_) {
                waitFor(Clock::now() + std::chrono::milliseconds(50),
                        [](xcb_generic_event_t*) { return false; });
            }
        });
    }
    // Sets the flag and joins, which takes at most about one 50 ms poll; without a running thread
    // only the flag changes, so the destructor can always call it.
    void stopServing() {
        stop_ = true;
        if (server_.joinable()) {
            server_.join();
        }
    }

    // Sends the SelectionNotify an owner owes a requestor; a NONE property means refused. With
    // propagate 0 and an empty event mask, X delivers it to the client that created the requestor
    // window. onRequest callbacks can use it to answer on their own.
    void reply(const xcb_selection_request_event_t& req, bool ok) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = req.time;
        n.requestor = req.requestor;
        n.selection = req.selection;
        n.target = req.target;
        n.property = ok ? req.property : xcb_atom_t{XCB_ATOM_NONE};
        xcb_send_event(c_.get(), 0, req.requestor, 0, reinterpret_cast<const char*>(&n));
        xcb_flush(c_.get());
    }

    // A GetInputFocus round trip: once its reply arrives, the server has processed every request
    // sent before it.
    void sync() {
        free(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
    }

    // Counts every chunk handle wrote, the final empty one included, so one 150000-byte item
    // counts 4.
    int incrChunksSent() const { return incrChunks_; }

    // Targets other clients asked this owner for, in order.
    std::vector<std::string> requested() const {
        // Returns a copy made under logLock_, since serve appends from whichever thread runs
        // handle.
        std::lock_guard guard(logLock_);
        return requested_;
    }

  private:
    // Reads the whole property of any type with delete set, up to 0x1FFFFFFF 4-byte units; a type
    // of NONE means there is no such property and gives nothing.
    std::optional<PeerRead> take(xcb_atom_t prop) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> r(
            xcb_get_property_reply(c_.get(),
                                   xcb_get_property(c_.get(), 1, window_, prop,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1FFFFFFF),
                                   nullptr),
            &free);
        if (!r || r->type == XCB_ATOM_NONE) {
            return std::nullopt;
        }
        auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
        return PeerRead{name(r->type), std::string(v, v + xcb_get_property_value_length(r.get())),
                        false};
    }

    template <typename Match>
    std::unique_ptr<xcb_generic_event_t, decltype(&free)> waitFor(Clock::time_point deadline,
                                                                  Match match) {
        // Flushes first so the requests just queued reach the server before waiting on their
        // answers.
        xcb_flush(c_.get());
        while (true) {
            // Drains queued events first: the first one that matches is returned, and every other
            // one goes to handle.
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_.get())) {
                std::unique_ptr<xcb_generic_event_t, decltype(&free)> ev(raw, &free);
                if (match(ev.get())) {
                    return ev;
                }
                handle(ev.get());
            }
            // Rounded down to milliseconds, so less than 1 ms left counts as timed out instead of
            // polling with 0. A deadline already past still drains and handles what is queued.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return {nullptr, &free};
            }
            pollfd fd{xcb_get_file_descriptor(c_.get()), POLLIN, 0};
            // The result of poll is not checked: readable, error or timeout all loop back to drain
            // and test the deadline again.
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    void handle(xcb_generic_event_t* ev) {
        int type = ev->response_type & 0x7F;
        if (type == XCB_SELECTION_REQUEST) {
            auto& req = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
            // A callback that returns true has dealt with the request itself, so serve and reply
            // are skipped.
            if (onRequest_ && onRequest_(req)) {
                return;
            }
            // Anything serve cannot satisfy, requests for another selection included, is refused
            // with NONE.
            reply(req, serve(req));
        } else if (type == XCB_PROPERTY_NOTIFY) {
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // INCR transfers are keyed by requestor window and property; the requestor deleting
            // that property is the cue for the next chunk.
            auto it = incr_.find({p->window, p->atom});
            if (p->state == XCB_PROPERTY_DELETE && it != incr_.end()) {
                // Takes up to 65536 bytes from offset. Once offset reaches the end, substr gives
                // an empty chunk, which is still written as the end marker and then drops the
                // entry.
                std::string chunk = it->second.data.substr(it->second.offset, 65536);
                it->second.offset += chunk.size();
                xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, p->window, p->atom,
                                    it->second.type, 8, static_cast<std::uint32_t>(chunk.size()),
                                    chunk.data());
                ++incrChunks_;
                if (chunk.empty()) {
                    incr_.erase(it);
                }
                xcb_flush(c_.get());
            }
        }
    }

    bool serve(const xcb_selection_request_event_t& req) {
        // Refuses requests for any selection other than the one last owned.
        if (req.selection != selection_) {
            return false;
        }
        {
            // Logged before the target is looked up, so refused requests and TARGETS requests are
            // recorded too.
            std::lock_guard guard(logLock_);
            requested_.push_back(name(req.target));
        }
        // TARGETS answers with itself first, then each item's target in order, as 32-bit atoms.
        if (req.target == atom("TARGETS")) {
            std::vector<xcb_atom_t> list{atom("TARGETS")};
            for (const auto& i : items_) {
                list.push_back(atom(i.target));
            }
            xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, req.requestor, req.property,
                                XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()),
                                list.data());
            return true;
        }
        for (const auto& i : items_) {
            if (atom(i.target) != req.target) {
                continue;
            }
            // Items over 65536 bytes go by INCR. The peer selects PropertyChange on the requestor
            // window for its own connection so the requestor's deletes reach it, writes type INCR
            // with the size as one 32-bit value, and parks the data in incr_ until the first
            // delete.
            if (i.data.size() > 65536) {
                std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c_.get(), req.requestor, XCB_CW_EVENT_MASK, &mask);
                auto size = static_cast<std::uint32_t>(i.data.size());
                xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, req.requestor, req.property,
                                    atom("INCR"), 32, 1, &size);
                // INCR chunks are always written in format 8, whatever the item's format.
                incr_[{req.requestor, req.property}] = {atom(i.type), i.data, 0};
                return true;
            }
            // format counts bits per unit, so e.g. 12 bytes at format 32 make 3 units.
            std::uint32_t units = static_cast<std::uint32_t>(i.data.size() / (i.format / 8));
            xcb_change_property(c_.get(), XCB_PROP_MODE_REPLACE, req.requestor, req.property,
                                atom(i.type), static_cast<std::uint8_t>(i.format), units,
                                i.data.data());
            return true;
        }
        // No item has the requested target, so it is refused.
        return false;
    }

    // One INCR transfer under way: the property type, every byte, and how many bytes are already
    // sent.
    struct Outgoing {
        xcb_atom_t type;
        std::string data;
        std::size_t offset;
    };
    xcb::Connection c_;
    xcb_window_t window_ = 0;
    std::vector<PeerItem> items_;
    xcb_atom_t selection_ = 0;
    // Open INCR transfers keyed by (requestor window, property); an entry leaves once its empty
    // end chunk is written.
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> incr_;
    std::function<bool(const xcb_selection_request_event_t&)> onRequest_;
    std::atomic<bool> stop_{false};
    // Atomic because handle may bump it on the serving thread while the test reads it.
    std::atomic<int> incrChunks_{0};
    // mutable so the const requested() can lock it.
    mutable std::mutex logLock_;
    std::vector<std::string> requested_;
    std::thread server_;
};

}  // namespace vazodizovo::test
