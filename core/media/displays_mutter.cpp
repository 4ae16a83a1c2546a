/*
 * Builds the display list of a Mutter session from its D-Bus monitor layout, numbering monitors in
 * layout order. Each monitor's cgDisplayID is a hash of its connector name, and mutterConnector
 * later fetches the layout again and matches that hash, so both depend on mutterDisplayID giving
 * one value per name.
 */
#include "core/media/displays_mutter.hpp"

#include "core/media/capture_error.hpp"
#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"

namespace vazodizovo {

std::uint32_t mutterDisplayID(const std::string& connector) {
    // FNV-1a: the connector's name is what stays the same for a monitor.
    std::uint32_t h = 2166136261u;
    // Bytes are read unsigned so the hash is the same wherever char is signed; an empty name
    // returns the starting value unchanged.
    for (unsigned char c : connector) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

std::vector<DisplayInfo> mutterDisplays() {
    dbus::MutterLayout layout;
    try {
        layout = dbus::mutterLayout();
    } catch (const dbus::DBusError&) {
        throw CaptureError::noDisplay();
    }
    if (layout.monitors.empty()) {
        throw CaptureError::noDisplay();
    }
    std::vector<DisplayInfo> out;
    for (const auto& m : layout.monitors) {
        DisplayInfo d;
        d.id = static_cast<int>(out.size());
        d.cgDisplayID = mutterDisplayID(m.connector);
        d.pixelWidth = m.pixelWidth;
        d.pixelHeight = m.pixelHeight;
        d.pointWidth = m.logicalWidth;
        d.pointHeight = m.logicalHeight;
        d.originX = m.x;
        d.originY = m.y;
        // Pixels per point: in the physical layout mode the layout is in pixels whatever the
        // monitor's interface scale.
        d.scale = m.logicalWidth > 0 ? double(m.pixelWidth) / m.logicalWidth : 1.0;
        d.name = DisplayInfo::nameFor(d.id, m.builtIn);
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<std::string> mutterConnector(const DisplayInfo& display) {
    try {
        for (const auto& m : dbus::mutterLayout().monitors) {
            if (mutterDisplayID(m.connector) == display.cgDisplayID) {
                return m.connector;
            }
        }
    } catch (const dbus::DBusError&) {
    }
    return std::nullopt;
}

}  // namespace vazodizovo
