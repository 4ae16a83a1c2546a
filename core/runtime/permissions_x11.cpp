#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/runtime/permissions_x11.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo {

namespace {

using xcb::Reply;

// The probe's connection, replaced whole once broken.
using Link = xcb::Display;

// Polled once a second: one connection for the life of the probe (a new one only when the
// server went away), not two connections a second.
class X11PermissionProbe final : public PermissionProbe {
  public:
    explicit X11PermissionProbe(std::optional<std::string> display)
        : display_(std::move(display)) {}

    bool hasScreenRecording() override {
        auto link = current();
        return link && xcb::canReadRoot(*link);
    }

    bool hasAccessibility() override {
        auto link = current();
        if (!link) {
            return false;
        }
        xcb_connection_t* c = link->get();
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
        auto fresh = std::make_shared<const Link>(display_.value_or(std::string()));
        if (!fresh->usable()) {
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        if (!link_ || !link_->usable()) {
            link_ = fresh;
        }
        return link_;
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
