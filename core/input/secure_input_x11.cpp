/*
 * Tells whether some other X client holds the keyboard by trying to grab it. If the grab is
 * refused, someone holds it; if it is granted, the grab is released at once. The answer is cached
 * for one second. Probes happen only between setSharing(true) and setSharing(false). One
 * connection is shared by all askers and is replaced once it stops being usable.
 */
#include <xcb/xcb.h>

#include <mutex>
#include <optional>

#include "core/input/secure_input_x11.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo {
namespace {

// The probe's connection, replaced whole when it breaks.
using Link = xcb::Display;

class X11SecureInputProbe final : public SecureInputProbe {
  public:
    explicit X11SecureInputProbe(SecureInputOptions options) : options_(std::move(options)) {}

    // The mutex guards only the shared state. Connecting and the grab round trip run outside it,
    // so other askers wait on the cache rather than on the display.
    bool isSecureInput() override {
        const auto now = options_.now();
        std::shared_ptr<const Link> link;
        {
            std::lock_guard guard(lock_);
            if (!sharing_) {
                return false;
            }
            // Within one second of the last probe, the cached answer is returned without touching
            // the display.
            if (lastProbe_ && now - *lastProbe_ < std::chrono::seconds(1)) {
                return secure_;
            }
            // The time is stamped before probing. A second asker arriving during the probe
            // therefore gets the cached answer and does not start a probe of its own.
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
        // If sharing stopped during the probe, setSharing has already cleared the state. The late
        // result is then dropped and false is returned.
        if (sharing_) {
            secure_ = secure;
        }
        return sharing_ && secure;
    }

    // Clearing the timestamp makes the first ask after sharing starts probe at once. Clearing the
    // cached answer keeps an old result from carrying over.
    void setSharing(bool sharing) override {
        std::lock_guard guard(lock_);
        sharing_ = sharing;
        lastProbe_.reset();
        secure_ = false;
    }

  private:
    std::shared_ptr<const Link> connect() const {
        return std::make_shared<const Link>(options_.display);
    }

    // A granted grab is let go at once, with a round trip so that the keyboard is back before
    // anyone acts on the answer.
    static bool probeGrab(const Link& link) {
        if (!link.usable()) {
            return false;
        }
        xcb_connection_t* c = link.get();
        xcb::Reply<xcb_grab_keyboard_reply_t> reply(
            xcb_grab_keyboard_reply(c,
                                    xcb_grab_keyboard(c, 0, link.root(), XCB_CURRENT_TIME,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                    nullptr));
        if (!reply) {
            return false;
        }
        // Success means no one else held the keyboard. The get-input-focus reply forces a round
        // trip, so the ungrab has reached the server before false is returned.
        if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
            xcb::Reply<xcb_get_input_focus_reply_t> sync(
                xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            return false;
        }
        // Only "already grabbed" and "frozen" count as secure input. Any other refusal status
        // reads as not secure.
        return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED ||
               reply->status == XCB_GRAB_STATUS_FROZEN;
    }

    const SecureInputOptions options_;

    std::mutex lock_;
    // Kept in a shared_ptr, so a thread still probing over an old link keeps it alive while
    // another thread replaces it.
    std::shared_ptr<const Link> link_;
    bool sharing_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastProbe_;
    bool secure_ = false;
};

}  // namespace

std::shared_ptr<SecureInputProbe> makeX11SecureInputProbe(SecureInputOptions options) {
    return std::make_shared<X11SecureInputProbe>(std::move(options));
}

}  // namespace vazodizovo
