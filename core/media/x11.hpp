#pragma once
// RAII over XCB for the media backends: connections, replies, server-side resources.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/support/xcb.hpp"

namespace vazodizovo::x11 {

using xcb::Reply;

class Connection {
  public:
    // Empty name: $DISPLAY. Check ok() afterwards (xcb returns an errored connection object).
    explicit Connection(const std::string& displayName);
    bool ok() const { return xcb_connection_has_error(conn_.get()) == 0; }
    xcb_connection_t* get() const noexcept { return conn_.get(); }
    xcb_screen_t* screen() const noexcept { return screen_; }
    xcb_window_t root() const noexcept { return screen_ ? screen_->root : XCB_NONE; }

  private:
    xcb::Connection conn_;
    xcb_screen_t* screen_ = nullptr;
};

// Whether this client may read the root window (refused to untrusted clients).
bool canReadRoot(const Connection& c);

}  // namespace vazodizovo::x11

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
std::vector<Monitor> monitors(const Connection& c);

}  // namespace vazodizovo::x11
