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

// The display list of the platform backend this process runs
// (core/support/platform_backend.hpp).
class SystemDisplayEnumerator : public DisplayEnumerating {
  public:
    // An X display name (X11 only); empty means $DISPLAY.
    explicit SystemDisplayEnumerator(std::string displayName = {})
        : displayName_(std::move(displayName)) {}
    std::vector<DisplayInfo> displays() override;

  private:
    std::string displayName_;
};

// The screen-recording permission of the platform backend. False without a display. Blocking.
bool screenRecordingAllowed(const std::string& displayName = {});

}  // namespace vazodizovo
