#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/runtime/permissions_x11.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo {

namespace {

using xcb::Connection;
using xcb::Reply;

// A connection and the screen it opened on; replaced whole once broken.
struct Link {
    Connection conn;
    xcb_screen_t* screen = nullptr;
    bool usable() const { return screen != nullptr && xcb_connection_has_error(conn.get()) == 0; }
};

// Polled once a second: one connection for the life of the probe (a new one only when the
// server went away), not two connections a second.
class X11PermissionProbe final : public PermissionProbe {
  public:
    explicit X11PermissionProbe(std::optional<std::string> display)
        : display_(std::move(display)) {}

    bool hasScreenRecording() override {
        auto link = current();
        if (!link) {
            return false;
        }
        xcb_connection_t* c = link->conn.get();
        // One pixel of the root window: an untrusted client (SECURITY) is refused it.
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, link->screen->root, 0, 0, 1, 1, ~0u),
            &rawError));
        Reply<xcb_generic_error_t> error(rawError);
        return image != nullptr && error == nullptr;
    }

    bool hasAccessibility() override {
        auto link = current();
        if (!link) {
            return false;
        }
        xcb_connection_t* c = link->conn.get();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
        if (ext == nullptr || ext->present == 0) {
            return false;
        }
        xcb_generic_error_t* rawError = nullptr;
        Reply<xcb_test_get_version_reply_t> version(
            xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), &rawError));
        Reply<xcb_generic_error_t> error(rawError);
        return version != nullptr && error == nullptr;
    }

    // X11 has no permission prompt: asking is probing.
    bool requestScreenRecording() override { return hasScreenRecording(); }
    bool requestAccessibility(bool) override { return hasAccessibility(); }

    // The settings pages named by these URLs have no Linux counterpart; nothing is launched.
    bool openURL(std::string_view) override { return false; }

  private:
    // The kept connection, or a new one when there is none or it broke; none when the display
    // cannot be reached. Connecting happens outside the lock; XCB connections serve several
    // threads at once.
    std::shared_ptr<const Link> current() {
        {
            std::lock_guard lock(mutex_);
            if (link_ && link_->usable()) {
                return link_;
            }
        }
        auto fresh = std::make_shared<Link>();
        int screenNumber = 0;
        fresh->conn = xcb::connect(display_.value_or(std::string()), &screenNumber);
        if (fresh->conn && xcb_connection_has_error(fresh->conn.get()) == 0) {
            fresh->screen = screenAt(fresh->conn.get(), screenNumber);
        }
        if (!fresh->usable()) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        if (!link_ || !link_->usable()) {
            link_ = fresh;
        }
        return link_;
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

    const std::optional<std::string> display_;
    std::mutex mutex_;
    std::shared_ptr<const Link> link_;
};

}  // namespace

std::shared_ptr<PermissionProbe> makeX11PermissionProbe(std::optional<std::string> display) {
    return std::make_shared<X11PermissionProbe>(std::move(display));
}

}  // namespace vazodizovo
