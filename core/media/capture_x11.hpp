#pragma once
// The X11 capture: shared-memory grabs of the display's rectangle of the root window, driven by
// DAMAGE. An empty display name means $DISPLAY.
#include <memory>
#include <string>

#include "core/media/capture.hpp"

namespace vazodizovo {

std::shared_ptr<ScreenCapture> makeX11ScreenCapture(DisplayInfo display, CaptureOptions options,
                                                    ScreenCapture::SampleHandler onSample,
                                                    ScreenCapture::FailureHandler onFailure,
                                                    std::string displayName = {});

}  // namespace vazodizovo
