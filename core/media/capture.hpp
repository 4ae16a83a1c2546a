#pragma once
// Capturing one display as a stream of pictures at the output size.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/media/display_info.hpp"
#include "core/media/picture.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

struct CaptureOptions {
    int maxFPS = 30;
    std::optional<int> width;
    std::optional<int> height;
    bool showsCursor = true;
    // Pictures that may be held by the consumer at once; the capture skips while all are out.
    int queueDepth = 5;

    friend bool operator==(const CaptureOptions&, const CaptureOptions&) = default;
};

// The label of the thread that delivers captured pictures.
inline constexpr std::string_view captureQueueLabel = "ovane.vaviri.capture";

// The size pictures are delivered at: the options' size or the display's pixel size, each
// rounded down to an even number.
struct OutputSize {
    int width;
    int height;
    friend bool operator==(const OutputSize&, const OutputSize&) = default;
};
OutputSize captureOutputSize(const DisplayInfo& display, const CaptureOptions& options);

class ScreenCapture {
  public:
    using SampleHandler = std::function<void(const CapturedSample&)>;
    // Receives a CaptureError (streamFailed) when the stream stops by itself.
    using FailureHandler = std::function<void(ErrorPtr)>;
    // Null on success, else the CaptureError.
    using StartCompletion = std::function<void(ErrorPtr)>;

    ScreenCapture(DisplayInfo display, CaptureOptions options, SampleHandler onSample,
                  FailureHandler onFailure);
    virtual ~ScreenCapture() = default;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Starts asynchronously; `done` runs once, on the capture thread or the caller's. Pictures
    // and failures arrive on the capture thread.
    virtual void start(StartCompletion done) = 0;
    // Blocks until started; throws the CaptureError. Not for asio pool threads.
    void startAndWait();
    // Prompt; no picture or failure is delivered once it returns (unless it is called from the
    // capture thread itself, where the current delivery finishes first). Never throws.
    virtual void stop() = 0;
    // The next picture is delivered even if nothing changed (a key frame on a still screen).
    virtual void requestPicture() = 0;

    const DisplayInfo& display() const noexcept { return display_; }
    const CaptureOptions& options() const noexcept { return options_; }
    int outputWidth() const noexcept { return output_.width; }
    int outputHeight() const noexcept { return output_.height; }

  protected:
    const SampleHandler& onSample() const noexcept { return onSample_; }
    const FailureHandler& onFailure() const noexcept { return onFailure_; }

  private:
    DisplayInfo display_;
    CaptureOptions options_;
    SampleHandler onSample_;
    FailureHandler onFailure_;
    OutputSize output_;
};

using ScreenCaptureFactory = std::function<std::shared_ptr<ScreenCapture>(
    DisplayInfo, CaptureOptions, ScreenCapture::SampleHandler, ScreenCapture::FailureHandler)>;

// The capture of the platform backend this process runs (core/support/platform_backend.hpp).
// An X display name (X11 only); empty means $DISPLAY.
std::shared_ptr<ScreenCapture> makeScreenCapture(DisplayInfo display, CaptureOptions options,
                                                 ScreenCapture::SampleHandler onSample,
                                                 ScreenCapture::FailureHandler onFailure,
                                                 std::string displayName = {});

}  // namespace vazodizovo
