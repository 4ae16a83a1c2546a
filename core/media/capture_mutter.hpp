#pragma once
// The capture of a GNOME Wayland session: a remote-desktop session with the screen cast of the
// display's monitor, read as a PipeWire stream in shared memory.
#include <memory>

#include "core/media/capture.hpp"

namespace vazodizovo {

std::shared_ptr<ScreenCapture> makeMutterScreenCapture(DisplayInfo display, CaptureOptions options,
                                                       ScreenCapture::SampleHandler onSample,
                                                       ScreenCapture::FailureHandler onFailure);

}  // namespace vazodizovo
