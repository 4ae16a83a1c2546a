#pragma once
// The display list of a GNOME Wayland session: the compositor's logical monitors, in its order.
// Points are the layout's coordinates (logical pixels in the logical layout mode), pixels the
// monitor's mode, so a scale-2 monitor of 2560×1600 is 1280×800 points at scale 2.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/media/display_info.hpp"

namespace vazodizovo {

// Blocking; throws CaptureError (noDisplay when the compositor does not answer).
std::vector<DisplayInfo> mutterDisplays();

// The identifier a monitor's connector gets in DisplayInfo::cgDisplayID (stable across calls).
std::uint32_t mutterDisplayID(const std::string& connector);

// The connector of a listed display, looked up again; none when it is gone.
std::optional<std::string> mutterConnector(const DisplayInfo& display);

}  // namespace vazodizovo
