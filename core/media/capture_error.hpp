#pragma once
#include "core/support/error.hpp"

namespace vazodizovo {

// Why the screen cannot be listed or captured.
class CaptureError : public Error {
  public:
    enum class Case { unknownDisplay, streamFailed, screenRecordingDenied, noDisplay };

    static CaptureError unknownDisplay(int displayId);
    static CaptureError streamFailed(const std::string& text);
    static CaptureError screenRecordingDenied();
    static CaptureError noDisplay();

    Case kind() const noexcept { return case_; }
    int displayId() const noexcept { return displayId_; }
    // The text of streamFailed.
    const std::string& text() const noexcept { return text_; }

    friend bool operator==(const CaptureError& a, const CaptureError& b) {
        return a.case_ == b.case_ && a.displayId_ == b.displayId_ && a.text_ == b.text_;
    }

  private:
    CaptureError(Case c, std::string description, int displayId = 0, std::string text = {})
        : Error(std::move(description)), case_(c), displayId_(displayId), text_(std::move(text)) {}
    Case case_;
    int displayId_;
    std::string text_;
};

}  // namespace vazodizovo
