/*
 * Opens an XCB connection and locates the screen it reports as default, then probes whether that
 * screen's root window can be read.
 */
#include "core/media/x11.hpp"

namespace vazodizovo::x11 {

Connection::Connection(const std::string& displayName) {
    int screenNumber = 0;
    conn_ = xcb::connect(displayName, &screenNumber);
    if (!ok()) {
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_.get()));
    // Walks the setup's screens up to the index xcb returned. If that index is past the last
    // screen, screen_ is not set here.
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber) {
            screen_ = it.data;
            break;
        }
    }
}

bool canReadRoot(const Connection& c) {
    if (!c.ok() || !c.screen()) {
        return false;
    }
    xcb_generic_error_t* error = nullptr;
    // Requests a single pixel of the root in Z-pixmap format with all planes; getting a reply
    // counts as permission to read.
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c.get(), xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), 0, 0, 1, 1, ~0u),
        &error));
    // Frees the error reply, if there is one, on every outcome.
    Reply<xcb_generic_error_t> freeError(error);
    return reply != nullptr;
}

}  // namespace vazodizovo::x11
