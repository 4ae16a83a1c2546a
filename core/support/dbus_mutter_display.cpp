// The compositor's display configuration and services, each read on a short connection of its
// own.
#include <cmath>
#include <string_view>

#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"
#include "core/support/dbus_mutter_core.hpp"

namespace vazodizovo::dbus {

namespace {

// Asks the bus daemon with NameHasOwner. A failure throws DBusError, which missingMutterServices
// turns into its fallback text.
bool hasOwner(sd_bus* bus, const char* name) {
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner",
                      [&](sd_bus_message* m) { check(sd_bus_message_append(m, "s", name), name); });
    int has = 0;
    check(sd_bus_message_read(reply.get(), "b", &has), name);
    return has != 0;
}

// width and height stay 0 when no mode is marked current. mutterLayout then leaves such a monitor
// out.
struct PhysicalMonitor {
    std::string connector;
    std::string displayName;
    bool builtIn = false;
    int width = 0, height = 0;  // current mode
};

// Walks GetCurrentState's monitor array. From each monitor's spec it keeps only the connector;
// from its modes, only the size of the mode marked is-current; and from its properties, is-builtin
// and display-name. Each loop runs while entering the next struct returns a positive value, and 0
// ends the array.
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
            // The scale list is skipped so that the next read reaches the mode's property
            // dictionary.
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
            // If several modes were marked current, the last one read would win.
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

// Uses a connection of its own. For example, with only the screen cast unowned, the result is
// "org.gnome.Mutter.ScreenCast". When the bus itself fails, the text names the session bus
// together with both services.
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

// The reply is read strictly in field order: serial, physical monitors, logical monitors, then the
// properties dictionary. Each part has to be fully consumed before the next one can be read.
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
            // A layout-mode of 1 selects the logical mode. Any other value, or a missing key,
            // leaves the layout physical.
            layout.logical = mode == 1;
            return true;
        }
        return false;
    });

    // Joins logical monitors to physical ones by connector, in the logical monitors' order. A
    // logical monitor with no matching physical monitor that has a current mode is left out, so
    // monitors can hold fewer entries than the logical list.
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
            // A zero or negative scale counts as 1, so the division below never divides by zero.
            out.scale = l.scale > 0 ? l.scale : 1.0;
            // Transforms 1, 3, 5 and 7 turn the monitor a quarter.
            const bool quarter = (l.transform % 2) == 1;
            // For example, a 1920×1080 mode with a quarter-turn transform gives pixelWidth 1080
            // and pixelHeight 1920.
            out.pixelWidth = quarter ? p.height : p.width;
            out.pixelHeight = quarter ? p.width : p.height;
            if (layout.logical) {
                // For example, 2560×1600 at scale 1.5 gives 1706.67×1066.67, which rounds to
                // 1707×1067.
                out.logicalWidth = int(std::lround(out.pixelWidth / out.scale));
                out.logicalHeight = int(std::lround(out.pixelHeight / out.scale));
            } else {
                out.logicalWidth = out.pixelWidth;
                out.logicalHeight = out.pixelHeight;
            }
            layout.monitors.push_back(std::move(out));
            // Only the first physical monitor that matches is used.
            break;
        }
    }
    return layout;
}

// Reads three properties on one short connection. Any failed call or read returns nothing at all
// rather than a partly filled struct.
std::optional<MutterServices> mutterServices() {
    try {
        auto bus = openUserBus();
        MutterServices s;
        auto v = property(bus.get(), kRemoteDesktopService, kRemoteDesktopPath,
                          kRemoteDesktopService, "Version", "i");
        check(sd_bus_message_read(v.get(), "i", &s.remoteDesktopVersion), "Version");
        // Reassigning v releases the previous reply before the next one is kept.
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

}  // namespace vazodizovo::dbus
