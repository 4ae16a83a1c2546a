// The compositor's remote-desktop sessions, with the screen cast of one monitor: made on the bus
// thread, input sent in order without waiting, stopped once. Display configuration and the
// clipboard calls are in dbus_mutter_display.cpp and dbus_mutter_clipboard.cpp.
#include <chrono>
#include <future>
#include <string_view>

#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"
#include "core/support/dbus_mutter_core.hpp"

namespace vazodizovo::dbus {

namespace {

// evdev KEY_UNKNOWN: a key no layout gives anything.
constexpr std::uint32_t kUnknownKey = 240;

// The compositor sends the stream's node right after Start; it never takes this long.
constexpr auto kStreamWait = std::chrono::seconds(5);

}  // namespace

// Runs on the bus thread for the Closed signals and for the compositor leaving the bus, so it can
// run more than once. nodeSet lets the node promise be settled at most once: a startSession still
// waiting on its future gets this error at once instead of waiting out kStreamWait. closed lets
// handlers.closed fire at most once, and never after stop() has already set closed for its own
// Stop.
void MutterSession::Core::markClosed() {
    open = false;
    if (!nodeSet) {
        nodeSet = true;
        node.set_exception(std::make_exception_ptr(
            DBusError("PipeWireStreamAdded", "séance fermée avant son flux")));
    }
    if (!closed) {
        closed = true;
        if (handlers.closed) {
            handlers.closed();
        }
    }
}

// The slot goes into slots only after check has passed. The match therefore lasts as long as the
// Core keeps it, and it is dropped when slots is cleared or the Core is destroyed. This Core is
// the handler's user data, so the Core must outlive its slots.
void MutterSession::Core::subscribe(sd_bus* b, const char* path, const char* interface,
                                    const char* member, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    check(sd_bus_match_signal(b, &slot, nullptr, path, interface, member, handler, this), member);
    slots.emplace_back(slot);
}

// Used for both the remote-desktop session's Closed and the screen-cast session's Closed, so
// losing either one ends the whole session.
int MutterSession::Core::onClosed(sd_bus_message*, void* user, sd_bus_error*) {
    static_cast<Core*>(user)->markClosed();
    return 0;
}

// The match already filters on arg0, but the name is compared again here. Only an empty or missing
// new owner closes the session. For example, "org.gnome.Mutter.RemoteDesktop", ":1.42", "" closes
// it, while a handover to another owner does not. A message that cannot be read is ignored.
int MutterSession::Core::onOwnerLost(sd_bus_message* m, void* user, sd_bus_error*) {
    const char *name, *oldOwner, *newOwner;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        std::string_view(name) == kRemoteDesktopService &&
        (newOwner == nullptr || *newOwner == '\0')) {
        static_cast<Core*>(user)->markClosed();
    }
    return 0;
}

// Settles the node promise with the PipeWire node id the compositor announces. A repeated signal,
// or one that arrives after markClosed has stored its error, is ignored, because a promise accepts
// only one value or exception.
int MutterSession::Core::onStreamAdded(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* core = static_cast<Core*>(user);
    std::uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) >= 0 && !core->nodeSet) {
        core->nodeSet = true;
        core->node.set_value(id);
    }
    return 0;
}

// Collects mime-types and session-is-owner from the signal's dictionary. If any entry throws while
// being read, the whole signal is dropped and the handler is not called. Keys that are absent
// leave an empty type list and owned at 0, which the handler receives as false.
int MutterSession::Core::onOwnerChanged(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* core = static_cast<Core*>(user);
    std::vector<std::string> types;
    int owned = 0;
    try {
        readDict(m, [&](std::string_view key, sd_bus_message* v) {
            char type = 0;
            const char* contents = nullptr;
            // The compositor sends the list as "(as)"; "as" is read too.
            if (key == "mime-types" && sd_bus_message_peek_type(v, &type, &contents) >= 0 &&
                contents != nullptr &&
                (std::string_view(contents) == "as" || std::string_view(contents) == "(as)")) {
                // With the "(as)" form, the struct is entered after the variant and must be left
                // before it, so the exits below mirror the entries in reverse order.
                const bool wrapped = std::string_view(contents) == "(as)";
                check(sd_bus_message_enter_container(v, SD_BUS_TYPE_VARIANT, contents), "v");
                if (wrapped) {
                    check(sd_bus_message_enter_container(v, SD_BUS_TYPE_STRUCT, "as"), "(as)");
                }
                types = readStringArray(v);
                if (wrapped) {
                    check(sd_bus_message_exit_container(v), "(as)");
                }
                check(sd_bus_message_exit_container(v), "v");
                return true;
            }
            if (key == "session-is-owner") {
                return readVariant(v, "b", &owned);
            }
            return false;
        });
    } catch (const DBusError&) {
        return 0;
    }
    // The handler runs on the bus thread and gets the type list moved into it. owned is an int
    // because sd-bus reads a boolean into an int.
    if (core->handlers.ownerChanged) {
        core->handlers.ownerChanged(std::move(types), owned != 0);
    }
    return 0;
}

// mime points into the signal message. The handler's std::string parameter copies it before the
// message can go away.
int MutterSession::Core::onTransfer(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* core = static_cast<Core*>(user);
    const char* mime = nullptr;
    std::uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &mime, &serial) >= 0 && core->handlers.transfer) {
        core->handlers.transfer(mime, serial);
    }
    return 0;
}

// Holding the desktop keeps its bus thread alive for as long as any session uses it.
MutterSession::MutterSession(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<Core> core,
                             std::uint32_t node, std::string connector)
    : desktop_(std::move(desktop)),
      core_(std::move(core)),
      node_(node),
      connector_(std::move(connector)) {}

// stop() blocks until the bus thread has ended the session. After that, core_ is moved into a
// posted task, so the last reference this object holds is dropped on the bus thread. That is the
// thread where the Core's slots and handlers are used. core_ is null from this point on.
MutterSession::~MutterSession() {
    stop();
    // The core's slots are released on the bus thread, where its handlers run.
    auto bus = desktop_->bus();
    bus->post([core = std::move(core_)](sd_bus*) mutable { core.reset(); });
}

// open is atomic because stop() and the bus thread's markClosed both write it while any thread may
// read it here.
bool MutterSession::isOpen() const {
    return core_->open;
}

// Posts to the bus thread and returns at once, so calls made from one thread reach the bus in the
// order they were made. The closure holds its own reference to the Core, so an event that is still
// queued can find it even after this session object is gone.
void MutterSession::send(const char* member, std::function<void(void*)> fill) {
    desktop_->bus()->post([core = core_, member, fill = std::move(fill)](sd_bus* b) {
        // closed is read on the bus thread, where it is written. An event queued before a stop(),
        // or before a Closed signal, is therefore dropped instead of being sent to a dead session.
        if (core->closed) {
            return;
        }
        sd_bus_message* raw = nullptr;
        // A message that cannot be built is dropped silently, the same way a refused reply is
        // ignored.
        if (sd_bus_message_new_method_call(b, &raw, kRemoteDesktopService,
                                           core->sessionPath.c_str(), kRemoteDesktopSession,
                                           member) < 0) {
            return;
        }
        Message m(raw);
        // fill appends the method's arguments. It takes void* so that the public header needs no
        // sd-bus types.
        fill(m.get());
        // Not waited for: the answer (or a refusal) changes nothing for the sender.
        sd_bus_message_set_expect_reply(m.get(), 0);
        sd_bus_send(b, m.get(), nullptr);
    });
}

void MutterSession::pointerMotion(double x, double y) {
    // streamPath is copied when the call is made. A session without a screen cast has an empty
    // path here.
    send("NotifyPointerMotionAbsolute", [stream = core_->streamPath, x, y](void* m) {
        sd_bus_message_append(static_cast<sd_bus_message*>(m), "sdd", stream.c_str(), x, y);
    });
}

void MutterSession::pointerButton(int evdevButton, bool pressed) {
    send("NotifyPointerButton", [evdevButton, pressed](void* m) {
        // sd-bus appends a "b" argument from an int, hence int(pressed). key() does the same.
        sd_bus_message_append(static_cast<sd_bus_message*>(m), "ib", evdevButton, int(pressed));
    });
}

void MutterSession::pointerAxisDiscrete(std::uint32_t axis, int steps) {
    send("NotifyPointerAxisDiscrete", [axis, steps](void* m) {
        sd_bus_message_append(static_cast<sd_bus_message*>(m), "ui", axis, steps);
    });
}

void MutterSession::key(std::uint32_t evdevKeycode, bool pressed) {
    send("NotifyKeyboardKeycode", [evdevKeycode, pressed](void* m) {
        sd_bus_message_append(static_cast<sd_bus_message*>(m), "ub", evdevKeycode, int(pressed));
    });
}

// open.exchange(false) lets exactly one caller through, so repeated or concurrent calls return at
// once. core_ is null only once the destructor has moved it out. run waits up to 3 s for the
// closure, and the Stop call inside it waits up to 2 s. A DBusError from either one is swallowed,
// and open stays false in every case.
void MutterSession::stop() {
    if (!core_ || !core_->open.exchange(false)) {
        return;
    }
    try {
        desktop_->bus()->run(
            [core = core_](sd_bus* b) {
                if (core->closed) {
                    return;
                }
                core->closed = true;  // our own stop: no closed handler
                try {
                    call(b, kRemoteDesktopService, core->sessionPath.c_str(), kRemoteDesktopSession,
                         "Stop", {}, std::chrono::seconds(2));
                } catch (const DBusError&) {
                    // Already gone on the compositor's side.
                }
            },
            std::chrono::seconds(3));
    } catch (const DBusError&) {
    }
}

// The static weak_ptr does not keep an instance alive. Once the last user lets go, the next call
// opens a new connection, and an instance whose bus is no longer open is replaced in the same way.
// The mutex makes concurrent first calls share one instance.
std::shared_ptr<MutterDesktop> MutterDesktop::shared() {
    static std::mutex mutex;
    static std::weak_ptr<MutterDesktop> current;
    std::lock_guard lock(mutex);
    if (auto d = current.lock()) {
        if (d->bus_->open()) {
            return d;
        }
    }
    // Built with new rather than make_shared because the constructor is private.
    std::shared_ptr<MutterDesktop> d(new MutterDesktop(BusThread::openSession()));
    current = d;
    return d;
}

MutterDesktop::MutterDesktop(std::shared_ptr<BusThread> bus) : bus_(std::move(bus)) {}

MutterDesktop::~MutterDesktop() = default;

// All bus work happens in one blocking run on the bus thread. It creates the remote-desktop
// session and subscribes to its signals, optionally creates and links a screen cast and records
// the monitor, then calls Start. After that, the caller's thread waits for the node, which
// onStreamAdded supplies. Without a record, the node is set to 0 before Start.
std::shared_ptr<MutterSession> MutterDesktop::startSession(std::optional<Record> record,
                                                           MutterSessionHandlers handlers) {
    auto core = std::make_shared<MutterSession::Core>();
    core->bus = bus_;
    core->handlers = std::move(handlers);
    // Taken before the bus thread can touch the promise. get_future may be called only once per
    // promise.
    auto nodeFuture = core->node.get_future();
    // A half-made session is stopped, and its subscriptions dropped on the bus thread.
    auto stopOnFailure = [&] {
        // Posted rather than run, so it never blocks the caller. Stop is sent only when a session
        // path was obtained and nobody has closed it yet. Clearing slots drops every subscription
        // that was added before the failure.
        bus_->post([core](sd_bus* b) {
            if (!core->closed && !core->sessionPath.empty()) {
                core->closed = true;
                sd_bus_call_method(b, kRemoteDesktopService, core->sessionPath.c_str(),
                                   kRemoteDesktopSession, "Stop", nullptr, nullptr, "");
            }
            core->open = false;
            core->slots.clear();
        });
    };
    try {
        bus_->run([core, record](sd_bus* b) {
            auto reply = call(b, kRemoteDesktopService, kRemoteDesktopPath, kRemoteDesktopService,
                              "CreateSession");
            const char* path = nullptr;
            check(sd_bus_message_read(reply.get(), "o", &path), "CreateSession");
            // Stored before the subscriptions so that stopOnFailure can still Stop the session if
            // a later step throws.
            core->sessionPath = path;
            core->subscribe(b, path, kRemoteDesktopSession, "Closed",
                            &MutterSession::Core::onClosed);
            core->subscribe(b, path, kRemoteDesktopSession, "SelectionOwnerChanged",
                            &MutterSession::Core::onOwnerChanged);
            core->subscribe(b, path, kRemoteDesktopSession, "SelectionTransfer",
                            &MutterSession::Core::onTransfer);
            {
                sd_bus_slot* slot = nullptr;
                // The compositor leaving the bus ends its sessions without a Closed signal.
                check(sd_bus_add_match(b, &slot,
                                       "type='signal',sender='org.freedesktop.DBus',"
                                       "path='/org/freedesktop/DBus',"
                                       "interface='org.freedesktop.DBus',"
                                       "member='NameOwnerChanged',"
                                       "arg0='org.gnome.Mutter.RemoteDesktop'",
                                       &MutterSession::Core::onOwnerLost, core.get()),
                      "NameOwnerChanged");
                core->slots.emplace_back(slot);
            }
            // The screen cast is tied to this remote-desktop session by passing this id as
            // remote-desktop-session-id.
            auto id =
                property(b, kRemoteDesktopService, path, kRemoteDesktopSession, "SessionId", "s");
            const char* sessionId = nullptr;
            check(sd_bus_message_read(id.get(), "s", &sessionId), "SessionId");
            if (record) {
                std::string idText = sessionId;
                auto cast =
                    call(b, kScreenCastService, kScreenCastPath, kScreenCastService,
                         "CreateSession", [&](sd_bus_message* m) {
                             check(sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id",
                                                         "s", idText.c_str()),
                                   "CreateSession");
                         });
                const char* castPath = nullptr;
                check(sd_bus_message_read(cast.get(), "o", &castPath), "CreateSession");
                core->castPath = castPath;
                // Goes to the same onClosed handler, so the screen cast closing ends the
                // remote-desktop session too.
                core->subscribe(b, castPath, kScreenCastSession, "Closed",
                                &MutterSession::Core::onClosed);
                auto stream =
                    call(b, kScreenCastService, castPath, kScreenCastSession, "RecordMonitor",
                         [&](sd_bus_message* m) {
                             check(sd_bus_message_append(
                                       m, "sa{sv}", record->connector.c_str(), 1, "cursor-mode",
                                       "u", std::uint32_t(record->cursorEmbedded ? 1 : 0)),
                                   "RecordMonitor");
                         });
                const char* streamPath = nullptr;
                check(sd_bus_message_read(stream.get(), "o", &streamPath), "RecordMonitor");
                core->streamPath = streamPath;
                // Subscribed before Start, because the compositor announces the node after Start;
                // a match added later could miss it.
                core->subscribe(b, streamPath, kScreenCastStream, "PipeWireStreamAdded",
                                &MutterSession::Core::onStreamAdded);
            } else {
                // No stream will be announced without a record. Setting 0 here makes the wait
                // below return at once, and nodeSet stops markClosed from trying to settle the
                // promise again.
                core->nodeSet = true;
                core->node.set_value(0);
            }
            call(b, kRemoteDesktopService, path, kRemoteDesktopSession, "Start");
            if (record) {
                // The compositor makes a session's virtual keyboard and pointer at their first
                // event, and the events that arrive before clients see the new devices are
                // lost: make them now (a zero motion, a key that gives nothing),
                // long before the first real input.
                sd_bus_call_method_async(b, nullptr, kRemoteDesktopService, path,
                                         kRemoteDesktopSession, "NotifyPointerMotionRelative",
                                         nullptr, nullptr, "dd", 0.0, 0.0);
                // A press followed by a release, so the key is never left held down.
                for (int pressed : {1, 0}) {
                    sd_bus_call_method_async(b, nullptr, kRemoteDesktopService, path,
                                             kRemoteDesktopSession, "NotifyKeyboardKeycode",
                                             nullptr, nullptr, "ub", kUnknownKey, pressed);
                }
            }
        });
    } catch (...) {
        // Any exception, of any type, first undoes the half-made session and is then rethrown
        // unchanged.
        stopOnFailure();
        throw;
    }
    // The wait happens on the caller's thread, which keeps the bus thread free to deliver the
    // signal. If the session closes first, markClosed makes the future ready with an error.
    if (nodeFuture.wait_for(kStreamWait) != std::future_status::ready) {
        stopOnFailure();
        throw DBusError("PipeWireStreamAdded", "délai dépassé");
    }
    std::uint32_t node = 0;
    try {
        // get rethrows the DBusError that markClosed stored when the session ended before its
        // stream was announced.
        node = nodeFuture.get();
    } catch (...) {
        stopOnFailure();
        throw;
    }
    // shared_from_this works because shared() only ever hands out MutterDesktop through a
    // shared_ptr. The session keeps this desktop alive.
    std::shared_ptr<MutterSession> session(new MutterSession(
        shared_from_this(), core, node, record ? record->connector : std::string()));
    // Only recording sessions become the input target, and each new one replaces the previous one.
    if (record) {
        std::lock_guard lock(mutex_);
        input_ = session;
    }
    return session;
}

// Returns null when no recording session has been kept, when it has been destroyed, or when it is
// no longer open.
std::shared_ptr<MutterSession> MutterDesktop::inputSession() {
    std::lock_guard lock(mutex_);
    auto s = input_.lock();
    return s && s->isOpen() ? s : nullptr;
}

}  // namespace vazodizovo::dbus
