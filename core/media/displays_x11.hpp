#pragma once
// The X11 display list: RandR monitors in RandR order, active CRTCs when there are none.
// On X11 points are pixels, so scale is 1.0 and point and pixel sizes agree.
#include <string>
#include <vector>

#include "core/media/display_info.hpp"

namespace vazodizovo {

// An empty name means $DISPLAY. Blocking; throws CaptureError.
std::vector<DisplayInfo> x11Displays(const std::string& displayName);

// This client may read the root window (untrusted clients of a server with the SECURITY
// extension may not). False without a display. Blocking.
bool x11ScreenRecordingAllowed(const std::string& displayName);

}  // namespace vazodizovo
