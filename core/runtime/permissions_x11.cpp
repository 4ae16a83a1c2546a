#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>

#include "core/runtime/permissions_x11.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo {

namespace {

using xcb::Connection;
using xcb::Reply;

class X11PermissionProbe final : public PermissionProbe {
  public:
    explicit X11PermissionProbe(std::optional<std::string> display)
        : display_(std::move(display)) {}

    bool hasScreenRecording() override {
        int screenNumber = 0;
        Connection c = connect(screenNumber);
        if (!c) {
            return false;
        }
        xcb_screen_t* screen = screenAt(c.get(), screenNumber);
        if (screen == nullptr) {
            return false;
        }
        // One pixel of the root window: an untrusted client (SECURITY) is refused it.
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c.get(),
            xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u),
            &rawError));
        Reply<xcb_generic_error_t> error(rawError);
        return image != nullptr && error == nullptr;
    }

    bool hasAccessibility() override {
        int screenNumber = 0;
        Connection c = connect(screenNumber);
        if (!c) {
            return false;
        }
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_test_id);
        if (ext == nullptr || ext->present == 0) {
            return false;
        }
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_test_get_version_reply_t> version(
            xcb_test_get_version_reply(c.get(), xcb_test_get_version(c.get(), 2, 2), &rawError));
        Reply<xcb_generic_error_t> error(rawError);
        return version != nullptr && error == nullptr;
    }

    // X11 has no permission prompt: asking is probing.
    bool requestScreenRecording() override { return hasScreenRecording(); }
    bool requestAccessibility(bool) override { return hasAccessibility(); }

    // The settings pages named by these URLs have no Linux counterpart; nothing is launched.
    bool openURL(std::string_view) override { return false; }

  private:
    Connection connect(int& screenNumber) const {
        Connection c = xcb::connect(display_.value_or(std::string()), &screenNumber);
        if (!c || xcb_connection_has_error(c.get()) != 0) {
            return nullptr;
        }
        return c;
    }

    static xcb_screen_t* screenAt(xcb_connection_t* c, int number) {
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
            if (i == number) {
                return it.data;
            }
        }
        return nullptr;
    }

    std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<PermissionProbe> makeX11PermissionProbe(std::optional<std::string> display) {
    return std::make_shared<X11PermissionProbe>(std::move(display));
}

}  // namespace vazodizovo
