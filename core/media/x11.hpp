#pragma once
// The shareable rectangles of an X screen.
#include <cstdint>
#include <vector>

#include "core/support/xcb.hpp"

namespace vazodizovo::x11 {

// One shareable rectangle of the root window.
struct Monitor {
    std::uint32_t id = 0;  // the RandR monitor's name atom, the CRTC, or the root window
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool builtIn = false;  // an output named eDP*, LVDS* or DSI*
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// RandR 1.5 monitors in RandR order; active CRTCs without them; the whole screen without RandR.
std::vector<Monitor> monitors(const xcb::Display& display);

}  // namespace vazodizovo::x11
