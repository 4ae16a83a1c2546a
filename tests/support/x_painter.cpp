/*
 * Gives a test a second, ordinary X client that paints rectangles, maps plain windows and moves or
 * reads the pointer on one display. The constructor connects and makes one graphics context on the
 * first screen's root, and every later call goes through that connection and context. Each call
 * that changes the screen ends in roundTrip, so the server has carried out the request before the
 * method returns.
 */
#include "tests/support/x_painter.hpp"

#include <stdexcept>

namespace vazodizovo::test {

XPainter::XPainter(const std::string& display) : c_(xcb::connect(display)) {
    if (xcb_connection_has_error(c_.get()) != 0) {
        throw std::runtime_error("cannot connect to " + display);
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
    gc_ = xcb_generate_id(c_.get());
    // Created with no values on the root, this one graphics context serves fills on the root and
    // on the windows this class makes, which share the root's screen.
    xcb_create_gc(c_.get(), gc_, screen_->root, 0, nullptr);
}

void XPainter::roundTrip() {
    // A request with a reply blocks until the server has handled everything sent before it; the
    // reply itself is freed unread.
    xcb::Reply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
}

void XPainter::fillIn(xcb_drawable_t d, int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(c_.get(), gc_, XCB_GC_FOREGROUND, &rgb);
    // Coordinates and sizes are narrowed to the 16-bit fields of the X rectangle.
    xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
    xcb_poly_fill_rectangle(c_.get(), d, gc_, 1, &r);
    roundTrip();
}

xcb_window_t XPainter::window(int x, int y, int w, int h) {
    xcb_window_t id = xcb_generate_id(c_.get());
    // Values follow the order of their mask bits: the black background pixel first, then
    // override-redirect on, which keeps a window manager from moving or reparenting the window.
    std::uint32_t values[] = {0x000000, 1};
    xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, id, screen_->root, std::int16_t(x),
                      std::int16_t(y), std::uint16_t(w), std::uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_.get(), id);
    roundTrip();
    return id;
}

std::pair<int, int> XPainter::pointer() {
    xcb::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), screen_->root), nullptr));
    // Both coordinates are -1 when the query gets no reply.
    return {reply ? reply->root_x : -1, reply ? reply->root_y : -1};
}

void XPainter::warpPointer(int x, int y) {
    // XCB_NONE as source window moves the pointer whatever its position, to absolute coordinates
    // on the root.
    xcb_warp_pointer(c_.get(), XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    roundTrip();
}

}  // namespace vazodizovo::test
