#pragma once
// Inside the compositor's bus client (dbus_mutter*.cpp): the object paths and interfaces, and
// what one session keeps on the bus thread.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"

namespace vazodizovo::dbus {

inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
inline constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";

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

    void markClosed();
    void subscribe(sd_bus* b, const char* path, const char* interface, const char* member,
                   sd_bus_message_handler_t handler);

    static int onClosed(sd_bus_message*, void* user, sd_bus_error*);
    static int onOwnerLost(sd_bus_message* m, void* user, sd_bus_error*);
    static int onStreamAdded(sd_bus_message* m, void* user, sd_bus_error*);
    static int onOwnerChanged(sd_bus_message* m, void* user, sd_bus_error*);
    static int onTransfer(sd_bus_message* m, void* user, sd_bus_error*);
};

}  // namespace vazodizovo::dbus
