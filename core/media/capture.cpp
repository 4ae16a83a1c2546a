#include "core/media/capture.hpp"

#include <semaphore>

namespace vazodizovo {

OutputSize captureOutputSize(const DisplayInfo& display, const CaptureOptions& options) {
    int w = options.width.value_or(display.pixelWidth);
    int h = options.height.value_or(display.pixelHeight);
    return {w & ~1, h & ~1};
}

ScreenCapture::ScreenCapture(DisplayInfo display, CaptureOptions options, SampleHandler onSample,
                             FailureHandler onFailure)
    : display_(std::move(display)),
      options_(std::move(options)),
      onSample_(std::move(onSample)),
      onFailure_(std::move(onFailure)),
      output_(captureOutputSize(display_, options_)) {}

void ScreenCapture::startAndWait() {
    auto done = std::make_shared<std::binary_semaphore>(0);
    auto result = std::make_shared<ErrorPtr>();
    start([done, result](ErrorPtr e) {
        *result = std::move(e);
        done->release();
    });
    done->acquire();
    // Taken out of the shared slot: the capture thread drops its handle on the slot later, and
    // must not be the one that frees the error this thread is reading.
    ErrorPtr error = std::move(*result);
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace vazodizovo
