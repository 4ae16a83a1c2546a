#include "core/support/dbus_mutter.hpp"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <string_view>

#include "core/support/dbus.hpp"

namespace vazodizovo::dbus {

namespace {

constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";

// evdev KEY_UNKNOWN: a key no layout gives anything.
constexpr std::uint32_t kUnknownKey = 240;

// The compositor sends the stream's node right after Start; it never takes this long.
constexpr auto kStreamWait = std::chrono::seconds(5);

Bus openUserBus() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
        throw DBusError("connexion", r);
    }
    return Bus(raw);
}

bool hasOwner(sd_bus* bus, const char* name) {
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner",
                      [&](sd_bus_message* m) { check(sd_bus_message_append(m, "s", name), name); });
    int has = 0;
    check(sd_bus_message_read(reply.get(), "b", &has), name);
    return has != 0;
}

// Reads an a{sv}, giving each key to `entry`, positioned on the variant; `entry` reads it and
// returns true, or returns false to have it skipped.
void readDict(sd_bus_message* m,
              const std::function<bool(std::string_view key, sd_bus_message* m)>& entry) {
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}"), "a{sv}");
    while (check(sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv"), "{sv}") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(m, "s", &key), "{sv}");
        if (!entry(key, m)) {
            check(sd_bus_message_skip(m, "v"), "{sv}");
        }
        check(sd_bus_message_exit_container(m), "{sv}");
    }
    check(sd_bus_message_exit_container(m), "a{sv}");
}

// The variant's content when it has `signature`; false (nothing read) otherwise.
template <class T>
bool readVariant(sd_bus_message* m, const char* signature, T* out) {
    char type = 0;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(m, &type, &contents), "v");
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr ||
        std::string_view(contents) != signature) {
        return false;
    }
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, signature), "v");
    check(sd_bus_message_read_basic(m, signature[0], out), "v");
    check(sd_bus_message_exit_container(m), "v");
    return true;
}

void appendStringArray(sd_bus_message* m, const std::vector<std::string>& items) {
    check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s"), "as");
    for (const auto& s : items) {
        check(sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, s.c_str()), "as");
    }
    check(sd_bus_message_close_container(m), "as");
}

std::vector<std::string> readStringArray(sd_bus_message* m) {
    std::vector<std::string> out;
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s"), "as");
    const char* s = nullptr;
    while (check(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s), "as") > 0) {
        out.emplace_back(s);
    }
    check(sd_bus_message_exit_container(m), "as");
    return out;
}

struct PhysicalMonitor {
    std::string connector;
    std::string displayName;
    bool builtIn = false;
    int width = 0, height = 0;  // current mode
};

std::vector<PhysicalMonitor> readMonitors(sd_bus_message* m) {
    std::vector<PhysicalMonitor> out;
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "((ssss)a(siiddada{sv})a{sv})"),
          "monitors");
    while (
        check(sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "(ssss)a(siiddada{sv})a{sv}"),
              "monitor") > 0) {
        PhysicalMonitor p;
        const char *connector, *vendor, *product, *serial;
        check(sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial), "spec");
        p.connector = connector;
        check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(siiddada{sv})"), "modes");
        while (check(sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "siiddada{sv}"),
                     "mode") > 0) {
            const char* id = nullptr;
            int w = 0, h = 0;
            double refresh = 0, preferredScale = 0;
            check(sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &preferredScale), "mode");
            check(sd_bus_message_skip(m, "ad"), "mode");
            bool current = false;
            readDict(m, [&](std::string_view key, sd_bus_message* v) {
                int b = 0;
                if (key == "is-current" && readVariant(v, "b", &b)) {
                    current = b != 0;
                    return true;
                }
                return false;
            });
            if (current) {
                p.width = w;
                p.height = h;
            }
            check(sd_bus_message_exit_container(m), "mode");
        }
        check(sd_bus_message_exit_container(m), "modes");
        readDict(m, [&](std::string_view key, sd_bus_message* v) {
            int b = 0;
            const char* s = nullptr;
            if (key == "is-builtin" && readVariant(v, "b", &b)) {
                p.builtIn = b != 0;
                return true;
            }
            if (key == "display-name" && readVariant(v, "s", &s)) {
                p.displayName = s;
                return true;
            }
            return false;
        });
        check(sd_bus_message_exit_container(m), "monitor");
        out.push_back(std::move(p));
    }
    check(sd_bus_message_exit_container(m), "monitors");
    return out;
}

}  // namespace

std::string missingMutterServices() {
    try {
        auto bus = openUserBus();
        std::string missing;
        for (const char* name : {kRemoteDesktopService, kScreenCastService}) {
            if (!hasOwner(bus.get(), name)) {
                missing += (missing.empty() ? "" : ", ") + std::string(name);
            }
        }
        return missing;
    } catch (const DBusError&) {
        return "le bus de session (" + std::string(kRemoteDesktopService) + ", " +
               kScreenCastService + ")";
    }
}

MutterLayout mutterLayout() {
    auto bus = openUserBus();
    auto reply = call(bus.get(), kDisplayConfigService, kDisplayConfigPath,
                      "org.gnome.Mutter.DisplayConfig", "GetCurrentState");
    sd_bus_message* m = reply.get();
    std::uint32_t serial = 0;
    check(sd_bus_message_read(m, "u", &serial), "GetCurrentState");
    auto physical = readMonitors(m);

    struct Logical {
        int x, y;
        double scale;
        std::uint32_t transform;
        bool primary;
        std::string connector;
    };
    std::vector<Logical> logical;
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(iiduba(ssss)a{sv})"),
          "logical monitors");
    while (check(sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "iiduba(ssss)a{sv}"),
                 "logical monitor") > 0) {
        Logical l{};
        int primary = 0;
        check(sd_bus_message_read(m, "iidub", &l.x, &l.y, &l.scale, &l.transform, &primary),
              "logical monitor");
        l.primary = primary != 0;
        check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ssss)"), "monitors");
        const char *connector, *vendor, *product, *serialText;
        while (check(sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serialText),
                     "monitor") > 0) {
            if (l.connector.empty()) {
                l.connector = connector;  // mirrored monitors show the same picture
            }
        }
        check(sd_bus_message_exit_container(m), "monitors");
        check(sd_bus_message_skip(m, "a{sv}"), "logical monitor");
        check(sd_bus_message_exit_container(m), "logical monitor");
        logical.push_back(std::move(l));
    }
    check(sd_bus_message_exit_container(m), "logical monitors");
    MutterLayout layout;
    readDict(m, [&](std::string_view key, sd_bus_message* v) {
        std::uint32_t mode = 0;
        if (key == "layout-mode" && readVariant(v, "u", &mode)) {
            layout.logical = mode == 1;
            return true;
        }
        return false;
    });

    for (const auto& l : logical) {
        for (const auto& p : physical) {
            if (p.connector != l.connector || p.width <= 0 || p.height <= 0) {
                continue;
            }
            MutterMonitor out;
            out.connector = p.connector;
            out.displayName = p.displayName;
            out.builtIn = p.builtIn;
            out.primary = l.primary;
            out.x = l.x;
            out.y = l.y;
            out.scale = l.scale > 0 ? l.scale : 1.0;
            // Transforms 1, 3, 5 and 7 turn the monitor a quarter.
            const bool quarter = (l.transform % 2) == 1;
            out.pixelWidth = quarter ? p.height : p.width;
            out.pixelHeight = quarter ? p.width : p.height;
            if (layout.logical) {
                out.logicalWidth = int(std::lround(out.pixelWidth / out.scale));
                out.logicalHeight = int(std::lround(out.pixelHeight / out.scale));
            } else {
                out.logicalWidth = out.pixelWidth;
                out.logicalHeight = out.pixelHeight;
            }
            layout.monitors.push_back(std::move(out));
            break;
        }
    }
    return layout;
}

std::optional<MutterServices> mutterServices() {
    try {
        auto bus = openUserBus();
        MutterServices s;
        auto v = property(bus.get(), kRemoteDesktopService, kRemoteDesktopPath,
                          kRemoteDesktopService, "Version", "i");
        check(sd_bus_message_read(v.get(), "i", &s.remoteDesktopVersion), "Version");
        v = property(bus.get(), kRemoteDesktopService, kRemoteDesktopPath, kRemoteDesktopService,
                     "SupportedDeviceTypes", "u");
        check(sd_bus_message_read(v.get(), "u", &s.deviceTypes), "SupportedDeviceTypes");
        v = property(bus.get(), kScreenCastService, kScreenCastPath, kScreenCastService, "Version",
                     "i");
        check(sd_bus_message_read(v.get(), "i", &s.screenCastVersion), "Version");
        return s;
    } catch (const DBusError&) {
        return std::nullopt;
    }
}

// What lives on the bus thread for one session: its object paths, its signal subscriptions and
// its handlers. Made, used and destroyed on the bus thread only.
struct MutterSession::Core {
    std::shared_ptr<BusThread> bus;  // first: outlives the slots below
    MutterSessionHandlers handlers;
    std::string sessionPath;
    std::string castPath;
    std::string streamPath;
    std::vector<Slot> slots;
    std::promise<std::uint32_t> node;
    bool nodeSet = false;
    bool closed = false;  // bus thread only
    std::atomic<bool> open{true};

    void markClosed() {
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

    void subscribe(sd_bus* b, const char* path, const char* interface, const char* member,
                   sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        check(sd_bus_match_signal(b, &slot, nullptr, path, interface, member, handler, this),
              member);
        slots.emplace_back(slot);
    }

    static int onClosed(sd_bus_message*, void* user, sd_bus_error*) {
        static_cast<Core*>(user)->markClosed();
        return 0;
    }

    static int onOwnerLost(sd_bus_message* m, void* user, sd_bus_error*) {
        const char *name, *oldOwner, *newOwner;
        if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 &&
            std::string_view(name) == kRemoteDesktopService &&
            (newOwner == nullptr || *newOwner == '\0')) {
            static_cast<Core*>(user)->markClosed();
        }
        return 0;
    }

    static int onStreamAdded(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* core = static_cast<Core*>(user);
        std::uint32_t id = 0;
        if (sd_bus_message_read(m, "u", &id) >= 0 && !core->nodeSet) {
            core->nodeSet = true;
            core->node.set_value(id);
        }
        return 0;
    }

    static int onOwnerChanged(sd_bus_message* m, void* user, sd_bus_error*) {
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
        if (core->handlers.ownerChanged) {
            core->handlers.ownerChanged(std::move(types), owned != 0);
        }
        return 0;
    }

    static int onTransfer(sd_bus_message* m, void* user, sd_bus_error*) {
        auto* core = static_cast<Core*>(user);
        const char* mime = nullptr;
        std::uint32_t serial = 0;
        if (sd_bus_message_read(m, "su", &mime, &serial) >= 0 && core->handlers.transfer) {
            core->handlers.transfer(mime, serial);
        }
        return 0;
    }
};

MutterSession::MutterSession(std::shared_ptr<MutterDesktop> desktop, std::shared_ptr<Core> core,
                             std::uint32_t node, std::string connector)
    : desktop_(std::move(desktop)),
      core_(std::move(core)),
      node_(node),
      connector_(std::move(connector)) {}

MutterSession::~MutterSession() {
    stop();
    // The core's slots are released on the bus thread, where its handlers run.
    auto bus = desktop_->bus();
    bus->post([core = std::move(core_)](sd_bus*) mutable { core.reset(); });
}

bool MutterSession::isOpen() const {
    return core_->open;
}

void MutterSession::send(const char* member, std::function<void(void*)> fill) {
    desktop_->bus()->post([core = core_, member, fill = std::move(fill)](sd_bus* b) {
        if (core->closed) {
            return;
        }
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(b, &raw, kRemoteDesktopService,
                                           core->sessionPath.c_str(), kRemoteDesktopSession,
                                           member) < 0) {
            return;
        }
        Message m(raw);
        fill(m.get());
        // Not waited for: the answer (or a refusal) changes nothing for the sender.
        sd_bus_message_set_expect_reply(m.get(), 0);
        sd_bus_send(b, m.get(), nullptr);
    });
}

void MutterSession::pointerMotion(double x, double y) {
    send("NotifyPointerMotionAbsolute", [stream = core_->streamPath, x, y](void* m) {
        sd_bus_message_append(static_cast<sd_bus_message*>(m), "sdd", stream.c_str(), x, y);
    });
}

void MutterSession::pointerButton(int evdevButton, bool pressed) {
    send("NotifyPointerButton", [evdevButton, pressed](void* m) {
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

void MutterSession::enableClipboard() {
    desktop_->bus()->run([core = core_](sd_bus* b) {
        call(b, kRemoteDesktopService, core->sessionPath.c_str(), kRemoteDesktopSession,
             "EnableClipboard", [](sd_bus_message* m) {
                 check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}"), "a{sv}");
                 check(sd_bus_message_close_container(m), "a{sv}");
             });
    });
}

void MutterSession::setSelection(const std::vector<std::string>& mimeTypes) {
    desktop_->bus()->run([core = core_, mimeTypes](sd_bus* b) {
        call(b, kRemoteDesktopService, core->sessionPath.c_str(), kRemoteDesktopSession,
             "SetSelection", [&](sd_bus_message* m) {
                 check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}"), "a{sv}");
                 check(sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv"), "{sv}");
                 check(sd_bus_message_append(m, "s", "mime-types"), "{sv}");
                 check(sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "as"), "v");
                 appendStringArray(m, mimeTypes);
                 check(sd_bus_message_close_container(m), "v");
                 check(sd_bus_message_close_container(m), "{sv}");
                 check(sd_bus_message_close_container(m), "a{sv}");
             });
    });
}

namespace {

// The descriptor of a reply, duplicated: the message owns its own.
UniqueFd replyFd(sd_bus_message* reply, const char* what) {
    int fd = -1;
    check(sd_bus_message_read(reply, "h", &fd), what);
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw DBusError(what, -errno);
    }
    return UniqueFd(copy);
}

}  // namespace

UniqueFd MutterSession::selectionRead(const std::string& mimeType) {
    return desktop_->bus()->run([core = core_, mimeType](sd_bus* b) {
        auto reply = call(b, kRemoteDesktopService, core->sessionPath.c_str(),
                          kRemoteDesktopSession, "SelectionRead", [&](sd_bus_message* m) {
                              check(sd_bus_message_append(m, "s", mimeType.c_str()), "s");
                          });
        return replyFd(reply.get(), "SelectionRead");
    });
}

UniqueFd MutterSession::selectionWrite(std::uint32_t serial) {
    return desktop_->bus()->run([core = core_, serial](sd_bus* b) {
        auto reply = call(b, kRemoteDesktopService, core->sessionPath.c_str(),
                          kRemoteDesktopSession, "SelectionWrite", [&](sd_bus_message* m) {
                              check(sd_bus_message_append(m, "u", serial), "u");
                          });
        return replyFd(reply.get(), "SelectionWrite");
    });
}

void MutterSession::selectionWriteDone(std::uint32_t serial, bool success) {
    desktop_->bus()->run([core = core_, serial, success](sd_bus* b) {
        call(b, kRemoteDesktopService, core->sessionPath.c_str(), kRemoteDesktopSession,
             "SelectionWriteDone", [&](sd_bus_message* m) {
                 check(sd_bus_message_append(m, "ub", serial, int(success)), "ub");
             });
    });
}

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

std::shared_ptr<MutterDesktop> MutterDesktop::shared() {
    static std::mutex mutex;
    static std::weak_ptr<MutterDesktop> current;
    std::lock_guard lock(mutex);
    if (auto d = current.lock()) {
        if (d->bus_->open()) {
            return d;
        }
    }
    std::shared_ptr<MutterDesktop> d(new MutterDesktop(BusThread::openSession()));
    current = d;
    return d;
}

MutterDesktop::MutterDesktop(std::shared_ptr<BusThread> bus) : bus_(std::move(bus)) {}

MutterDesktop::~MutterDesktop() = default;

std::shared_ptr<MutterSession> MutterDesktop::startSession(std::optional<Record> record,
                                                           MutterSessionHandlers handlers) {
    auto core = std::make_shared<MutterSession::Core>();
    core->bus = bus_;
    core->handlers = std::move(handlers);
    auto nodeFuture = core->node.get_future();
    // A half-made session is stopped, and its subscriptions dropped on the bus thread.
    auto stopOnFailure = [&] {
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
                core->subscribe(b, streamPath, kScreenCastStream, "PipeWireStreamAdded",
                                &MutterSession::Core::onStreamAdded);
            } else {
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
                for (int pressed : {1, 0}) {
                    sd_bus_call_method_async(b, nullptr, kRemoteDesktopService, path,
                                             kRemoteDesktopSession, "NotifyKeyboardKeycode",
                                             nullptr, nullptr, "ub", kUnknownKey, pressed);
                }
            }
        });
    } catch (...) {
        stopOnFailure();
        throw;
    }
    if (nodeFuture.wait_for(kStreamWait) != std::future_status::ready) {
        stopOnFailure();
        throw DBusError("PipeWireStreamAdded", "délai dépassé");
    }
    std::uint32_t node = 0;
    try {
        node = nodeFuture.get();
    } catch (...) {
        stopOnFailure();
        throw;
    }
    std::shared_ptr<MutterSession> session(new MutterSession(
        shared_from_this(), core, node, record ? record->connector : std::string()));
    if (record) {
        std::lock_guard lock(mutex_);
        input_ = session;
    }
    return session;
}

std::shared_ptr<MutterSession> MutterDesktop::inputSession() {
    std::lock_guard lock(mutex_);
    auto s = input_.lock();
    return s && s->isOpen() ? s : nullptr;
}

}  // namespace vazodizovo::dbus
