#pragma once
#include <optional>

#include "core/media/display_info.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

// Why the screen cannot be listed or captured.
class CaptureError : public Error {
  public:
    enum class Case { unknownDisplay, streamFailed, screenRecordingDenied, noDisplay, resized };

    static CaptureError unknownDisplay(int displayId);
    static CaptureError streamFailed(const std::string& text);
    static CaptureError screenRecordingDenied();
    static CaptureError noDisplay();
    // The shared display is still there with another size or place: the stream ends so that
    // its owner can start again on `now`.
    static CaptureError resized(DisplayInfo now);

    Case kind() const noexcept { return case_; }
    int displayId() const noexcept { return displayId_; }
    // The text of streamFailed.
    const std::string& text() const noexcept { return text_; }
    // The display as it is now (resized).
    const std::optional<DisplayInfo>& display() const noexcept { return display_; }

    friend bool operator==(const CaptureError& a, const CaptureError& b) {
        return a.case_ == b.case_ && a.displayId_ == b.displayId_ && a.text_ == b.text_ &&
               a.display_ == b.display_;
    }

  private:
    CaptureError(Case c, std::string description, int displayId = 0, std::string text = {},
                 std::optional<DisplayInfo> display = std::nullopt)
        : Error(std::move(description)),
          case_(c),
          displayId_(displayId),
          text_(std::move(text)),
          display_(std::move(display)) {}
    Case case_;
    int displayId_;
    std::string text_;
    std::optional<DisplayInfo> display_;
};

}  // namespace vazodizovo
