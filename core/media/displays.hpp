#pragma once
// Listing the displays that can be shared.
#include <string>
#include <vector>

#include "core/media/display_info.hpp"

namespace vazodizovo {

class DisplayEnumerating {
  public:
    virtual ~DisplayEnumerating() = default;
    // Blocking (it asks the display server): call it off the asio pool. Throws CaptureError.
    virtual std::vector<DisplayInfo> displays() = 0;
};

// The X11 display list: RandR monitors in RandR order, active CRTCs when there are none.
// On X11 points are pixels, so scale is 1.0 and point and pixel sizes agree.
class SystemDisplayEnumerator : public DisplayEnumerating {
  public:
    // An empty name means $DISPLAY.
    explicit SystemDisplayEnumerator(std::string displayName = {})
        : displayName_(std::move(displayName)) {}
    std::vector<DisplayInfo> displays() override;

  private:
    std::string displayName_;
};

// The screen-recording permission on X11: this client may read the root window (untrusted
// clients of a server with the SECURITY extension may not). False without a display. Blocking.
bool screenRecordingAllowed(const std::string& displayName = {});

}  // namespace vazodizovo
