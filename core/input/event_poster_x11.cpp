#include "core/input/event_poster_x11.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/input/held_keys.hpp"
#include "core/input/key_map.hpp"
#include "core/input/key_names_xkb.hpp"
#include "core/input/secure_input_x11.hpp"
#include "core/support/xcb.hpp"

namespace vazodizovo {
namespace {

using Keycodes = std::array<xcb_keycode_t, 128>;  // by virtual key; 0 = none

struct XkbContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// The server's key codes for our key names. Done on a connection of its own: a connection
// that has switched XKB on stops receiving the core MappingNotify that tells the poster's own
// connection when the layout changes.
Keycodes loadKeycodes(const std::string& display) {
    Keycodes codes{};
    xcb::Connection c = xcb::connect(display);
    if (xcb_connection_has_error(c.get()) != 0) {
        return codes;
    }
    if (xkb_x11_setup_xkb_extension(
            c.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) == 0) {
        return codes;
    }
    std::int32_t device = xkb_x11_get_core_keyboard_device_id(c.get());
    std::unique_ptr<xkb_context, XkbContextDeleter> context(
        xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                       XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context || device < 0) {
        return codes;
    }
    std::unique_ptr<xkb_keymap, XkbKeymapDeleter> keymap(xkb_x11_keymap_new_from_device(
        context.get(), c.get(), device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
        return codes;
    }
    for (std::uint16_t vk = 0; vk < codes.size(); ++vk) {
        auto name = xkbKeyName(vk);
        if (!name) {
            continue;
        }
        // key_by_name also follows the keymap's aliases (BKSL/AC12, …).
        xkb_keycode_t kc = xkb_keymap_key_by_name(keymap.get(), std::string(*name).c_str());
        if (kc != XKB_KEYCODE_INVALID && kc >= 8 && kc <= 255) {
            codes[vk] = static_cast<xcb_keycode_t>(kc);
        }
    }
    return codes;
}

std::int16_t toCoordinate(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

// Core buttons: 1 left, 2 middle, 3 right; the platform numbers them left, right, centre.
std::uint8_t xButton(int platformButton) {
    switch (platformButton) {
        case 1:
            return 3;
        case 2:
            return 2;
        default:
            return 1;
    }
}

class X11EventPoster final : public EventPoster {
  public:
    explicit X11EventPoster(EventPosterOptions options)
        : options_(std::move(options)),
          secureInput_(options_.secureInput
                           ? options_.secureInput
                           : makeX11SecureInputProbe({options_.display, options_.now})),
          conn_(xcb::connect(options_.display, &screenNumber_)) {
        if (xcb_connection_has_error(conn_.get()) != 0) {
            return;
        }
        if (xcb_screen_t* s = xcb::screenOf(conn_.get(), screenNumber_)) {
            root_ = s->root;
        }
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_.get(), &xcb_test_id);
        xtest_ = ext != nullptr && ext->present != 0 && root_ != 0;
        keycodes_ = loadKeycodes(options_.display);
    }

    ~X11EventPoster() override { restoreSettings(); }

    bool canCreate(const InputEvent& event) override {
        if (!usable()) {
            return false;
        }
        if (auto* key = std::get_if<KeyboardEvent>(&event)) {
            return keycodeFor(key->virtualKey).has_value();
        }
        if (auto* mouse = std::get_if<MouseEvent>(&event)) {
            return mouse->button >= 0 && mouse->button <= 2;
        }
        return true;
    }

    void post(const InputEvent& event) override {
        if (!usable()) {
            return;
        }
        std::visit([this](const auto& e) { postOne(e); }, event);
        xcb_flush(conn_.get());
    }

    bool isAccessibilityGranted() override { return usable(); }

    bool isSecureInput() override { return usable() && secureInput_->isSecureInput(); }

    void setSharing(bool sharing) override { secureInput_->setSharing(sharing); }

    void restoreSettings() override {
        // Anything still down through this poster (a press that crossed a release on another
        // thread) is let go too: no key or button stays held on the person's machine.
        const auto keys = held_.takeAll();
        std::set<std::uint8_t> buttons;
        {
            std::lock_guard guard(lock_);
            buttons.swap(pressedButtons_);
        }
        if (usable()) {
            for (auto k : keys) {
                fake(XCB_KEY_RELEASE, static_cast<xcb_keycode_t>(k));
            }
            for (std::uint8_t b : buttons) {
                fake(XCB_BUTTON_RELEASE, b);
            }
            xcb_flush(conn_.get());
        }
        std::uint64_t ticket;
        bool on;
        {
            std::lock_guard guard(lock_);
            if (!repeatSwitchedOff_) {
                return;
            }
            repeatSwitchedOff_ = false;
            ticket = ++repeatTicket_;
            on = repeatWanted_ = savedRepeat_;
            ++repeatSends_;
        }
        applyRepeat(ticket, on);
    }

  private:
    bool usable() const { return xtest_ && xcb_connection_has_error(conn_.get()) == 0; }

    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(conn_.get(), type, detail, XCB_CURRENT_TIME, root_, x, y, 0);
    }

    void moveTo(ScreenPoint p) { fake(XCB_MOTION_NOTIFY, 0, toCoordinate(p.x), toCoordinate(p.y)); }

    void postOne(const MouseEvent& e) {
        moveTo(e.point);
        std::uint8_t button = xButton(e.button);
        if (isButtonPress(e.type)) {
            fake(XCB_BUTTON_PRESS, button);
            std::lock_guard guard(lock_);
            pressedButtons_.insert(button);
        } else if (isButtonRelease(e.type)) {
            fake(XCB_BUTTON_RELEASE, button);
            std::lock_guard guard(lock_);
            pressedButtons_.erase(button);
        }
    }

    void clicks(std::int32_t value, std::uint8_t positive, std::uint8_t negative) {
        std::uint8_t button = value > 0 ? positive : negative;
        std::int64_t n = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(value)),
                                                kMaxWheelClicksPerMessage);
        for (std::int64_t i = 0; i < n; ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    }

    void postOne(const WheelEvent& e) {
        moveTo(e.point);
        // Positive vertical scrolls up (button 4), positive horizontal scrolls left (6).
        clicks(e.vertical, 4, 5);
        clicks(e.horizontal, 6, 7);
    }

    void postOne(const KeyboardEvent& e) {
        std::optional<xcb_keycode_t> code = keycodeFor(e.virtualKey);
        if (!code) {
            return;
        }
        switchAutoRepeatOff();
        ModifierLayout modifiers;
        {
            std::lock_guard guard(lock_);
            modifiers = modifierLayout([this](std::uint16_t vk) { return keycodes_[vk]; });
        }
        const auto around = held_.around(*code, e.down, e.flags, modifiers);
        HeldKeys::post(around, *code, e.down, [this](std::uint16_t k, bool down) {
            fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<xcb_keycode_t>(k));
        });
        for (auto k : held_.settle(*code, e.down, around.lifted)) {
            fake(XCB_KEY_RELEASE, static_cast<xcb_keycode_t>(k));
        }
    }

    // Picks up a layout change announced by MappingNotify before resolving a key.
    void refreshKeymap() {
        bool changed = false;
        while (xcb::Reply<xcb_generic_event_t> ev{xcb_poll_for_event(conn_.get())}) {
            if ((ev->response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
                changed = true;
            }
        }
        if (changed) {
            Keycodes codes = loadKeycodes(options_.display);
            std::lock_guard guard(lock_);
            keycodes_ = codes;
        }
    }

    std::optional<xcb_keycode_t> keycodeFor(std::uint16_t vk) {
        if (vk >= 128) {
            return std::nullopt;
        }
        refreshKeymap();
        std::lock_guard guard(lock_);
        if (keycodes_[vk] == 0) {
            return std::nullopt;
        }
        return keycodes_[vk];
    }

    // A key whose release is delayed by the network must not repeat: auto-repeat is off from
    // the first injected key until restoreSettings().
    void switchAutoRepeatOff() {
        bool mayRead;
        std::uint64_t ticketAtRead;
        {
            std::lock_guard guard(lock_);
            if (repeatSwitchedOff_) {
                return;
            }
            // While one of our own changes is still on its way, the server's answer would be
            // ours, not the person's: keep the setting read before.
            mayRead = repeatSends_ == 0;
            ticketAtRead = repeatTicket_;
        }
        std::optional<bool> current;
        if (mayRead) {
            xcb::Reply<xcb_get_keyboard_control_reply_t> control(xcb_get_keyboard_control_reply(
                conn_.get(), xcb_get_keyboard_control(conn_.get()), nullptr));
            if (!control) {
                return;
            }
            current = control->global_auto_repeat != 0;
        }
        std::uint64_t ticket;
        {
            std::lock_guard guard(lock_);
            if (repeatSwitchedOff_) {
                return;
            }
            repeatSwitchedOff_ = true;
            // A switch off and back on by another thread may have crossed the reading (its
            // request could come before ours, the answer be the "off" we had sent): only an
            // answer no change of ours could precede is the person's setting.
            if (current && repeatTicket_ == ticketAtRead) {
                savedRepeat_ = *current;
            }
            ticket = ++repeatTicket_;
            repeatWanted_ = false;
            ++repeatSends_;
        }
        applyRepeat(ticket, false);
    }

    // Sends an auto-repeat change; if another thread asked for a newer one meanwhile, sends
    // the newest again, so that the last request the server sees is the last one asked for.
    void applyRepeat(std::uint64_t ticket, bool on) {
        for (;;) {
            std::uint32_t mode = on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
            xcb_change_keyboard_control(conn_.get(), XCB_KB_AUTO_REPEAT_MODE, &mode);
            xcb_flush(conn_.get());
            std::lock_guard guard(lock_);
            if (repeatTicket_ == ticket) {
                --repeatSends_;
                return;
            }
            ticket = repeatTicket_;
            on = repeatWanted_;
        }
    }

    const EventPosterOptions options_;
    const std::shared_ptr<SecureInputProbe> secureInput_;
    int screenNumber_ = 0;
    const xcb::Connection conn_;
    HeldKeys held_;
    xcb_window_t root_ = 0;
    bool xtest_ = false;

    std::mutex lock_;
    Keycodes keycodes_{};
    std::set<std::uint8_t> pressedButtons_;
    bool repeatSwitchedOff_ = false;
    bool savedRepeat_ = true;
    bool repeatWanted_ = true;
    std::uint64_t repeatTicket_ = 0;
    int repeatSends_ = 0;
};

}  // namespace

std::shared_ptr<EventPoster> makeX11EventPoster(EventPosterOptions options) {
    return std::make_shared<X11EventPoster>(std::move(options));
}

}  // namespace vazodizovo
