// The clipboard calls of a remote-desktop session: blocking, run on the bus thread.
#include <fcntl.h>

#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"
#include "core/support/dbus_mutter_core.hpp"

namespace vazodizovo::dbus {

// Sends an empty options dictionary: the a{sv} is opened and closed with nothing in it. Like every
// clipboard call here, it blocks in run until the bus thread has the reply, and a DBusError from
// call reaches the caller.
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
    // mimeTypes is copied into the closure. The message is a one-entry a{sv} whose mime-types
    // value is a variant holding the string array. The containers are closed in the reverse order
    // they were opened.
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
    // The duplicate is numbered 3 or above and is close-on-exec. It stays valid after the reply,
    // along with its own descriptor, is freed when the closure returns.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw DBusError(what, -errno);
    }
    return UniqueFd(copy);
}

}  // namespace

UniqueFd MutterSession::selectionRead(const std::string& mimeType) {
    // The descriptor is created inside the closure and handed back as run's return value.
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

// Closes a transfer: call it once the content has been written to the descriptor from
// selectionWrite for the same serial.
void MutterSession::selectionWriteDone(std::uint32_t serial, bool success) {
    desktop_->bus()->run([core = core_, serial, success](sd_bus* b) {
        call(b, kRemoteDesktopService, core->sessionPath.c_str(), kRemoteDesktopSession,
             "SelectionWriteDone", [&](sd_bus_message* m) {
                 check(sd_bus_message_append(m, "ub", serial, int(success)), "ub");
             });
    });
}

}  // namespace vazodizovo::dbus
