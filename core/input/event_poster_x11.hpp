#pragma once
// The event poster of an X11 session, on the XTEST extension.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/input/event_poster.hpp"
#include "core/input/secure_input.hpp"

namespace vazodizovo {

struct X11PosterOptions {
    std::string display;  // empty: $DISPLAY
    // Clock of the poster's own secure-input probe's once-a-second limit.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // The process's secure-input probe; none: one of the poster's own, over `display`.
    std::shared_ptr<SecureInputProbe> secureInput = nullptr;
};

// Always returns a poster: without a usable display it reports accessibility as denied.
std::shared_ptr<EventPoster> makeX11EventPoster(X11PosterOptions options = {});

// Largest number of wheel clicks one message may produce on each axis. Each click is a
// press and a release that every client under the pointer handles; a real wheel notch or a
// strong trackpad flick stays well below 32 lines per message, while a hostile delta of 32768
// would queue 65536 button events per axis and stall the person's desktop.
inline constexpr int kMaxWheelClicksPerMessage = 32;

}  // namespace vazodizovo
