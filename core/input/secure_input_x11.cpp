#include <xcb/xcb.h>

#include <mutex>
#include <optional>

#include "core/input/secure_input.hpp"
#include "core/input/xcb_handles.hpp"

namespace vazodizovo {
namespace {

// A connection and its root window; replaced whole when the connection breaks.
struct Link {
    x11::Connection conn;
    xcb_window_t root = 0;
    bool usable() const { return root != 0 && xcb_connection_has_error(conn.get()) == 0; }
};

class X11SecureInputProbe final : public SecureInputProbe {
  public:
    explicit X11SecureInputProbe(X11SecureInputOptions options) : options_(std::move(options)) {}

    bool isSecureInput() override {
        const auto now = options_.now();
        std::shared_ptr<const Link> link;
        {
            std::lock_guard guard(lock_);
            if (!sharing_) {
                return false;
            }
            if (lastProbe_ && now - *lastProbe_ < std::chrono::seconds(1)) {
                return secure_;
            }
            lastProbe_ = now;
            link = link_;
        }
        if (!link || !link->usable()) {
            auto fresh = connect();
            std::lock_guard guard(lock_);
            // Two askers at once make one connection: two would be two clients, and one's
            // instant grab would read as the other's prompt.
            if (!link_ || !link_->usable()) {
                link_ = fresh;
            }
            link = link_;
        }
        const bool secure = probeGrab(*link);
        std::lock_guard guard(lock_);
        if (sharing_) {
            secure_ = secure;
        }
        return sharing_ && secure;
    }

    void setSharing(bool sharing) override {
        std::lock_guard guard(lock_);
        sharing_ = sharing;
        lastProbe_.reset();
        secure_ = false;
    }

  private:
    std::shared_ptr<const Link> connect() const {
        auto link = std::make_shared<Link>();
        int screenNumber = 0;
        link->conn = x11::connect(options_.display, &screenNumber);
        if (xcb_connection_has_error(link->conn.get()) == 0) {
            if (xcb_screen_t* s = x11::screenOf(link->conn.get(), screenNumber)) {
                link->root = s->root;
            }
        }
        return link;
    }

    // A granted grab is let go at once, with a round trip so that the keyboard is back before
    // anyone acts on the answer.
    static bool probeGrab(const Link& link) {
        if (!link.usable()) {
            return false;
        }
        xcb_connection_t* c = link.conn.get();
        x11::Reply<xcb_grab_keyboard_reply_t> reply(
            xcb_grab_keyboard_reply(c,
                                    xcb_grab_keyboard(c, 0, link.root, XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
        if (!reply) {
            return false;
        }
        if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
            x11::Reply<xcb_get_input_focus_reply_t> sync(
                xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            return false;
        }
        return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED ||
               reply->status == XCB_GRAB_STATUS_FROZEN;
    }

    const X11SecureInputOptions options_;

    std::mutex lock_;
    std::shared_ptr<const Link> link_;
    bool sharing_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastProbe_;
    bool secure_ = false;
};

}  // namespace

std::shared_ptr<SecureInputProbe> makeX11SecureInputProbe(X11SecureInputOptions options) {
    return std::make_shared<X11SecureInputProbe>(std::move(options));
}

}  // namespace vazodizovo
