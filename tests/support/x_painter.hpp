#pragma once
// Draws on an X display as any client would, and reads the pointer.
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/support/xcb.hpp"

namespace vazodizovo::test {

class XPainter {
  public:
    explicit XPainter(const std::string& display);
    void fill(int x, int y, int w, int h, std::uint32_t rgb) { fillIn(root(), x, y, w, h, rgb); }
    void fillIn(xcb_drawable_t d, int x, int y, int w, int h, std::uint32_t rgb);
    // A mapped top-level window, as applications have.
    xcb_window_t window(int x, int y, int w, int h);
    std::pair<int, int> pointer();
    void warpPointer(int x, int y);

  private:
    xcb_window_t root() const { return screen_->root; }
    void roundTrip();

    xcb::Connection c_;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

}  // namespace vazodizovo::test
