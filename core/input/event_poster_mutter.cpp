#include "core/input/event_poster_mutter.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/input/held_keys.hpp"
#include "core/input/key_map.hpp"
#include "core/input/key_names_xkb.hpp"
#include "core/support/dbus_mutter.hpp"

namespace vazodizovo {
namespace {

using EvdevCodes = std::array<std::uint16_t, 128>;  // by virtual key; 0 = none

// evdev codes by XKB key name, from the standard evdev key codes (an XKB key code is the evdev
// code plus 8). The compositor applies the person's own layout to them.
const EvdevCodes& evdevCodes() {
    static const EvdevCodes codes = [] {
        EvdevCodes out{};
        std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
            xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
        if (!context) {
            return out;
        }
        xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
            xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS),
            &xkb_keymap_unref);
        if (!keymap) {
            return out;
        }
        for (std::uint16_t vk = 0; vk < out.size(); ++vk) {
            auto name = xkbKeyName(vk);
            if (!name) {
                continue;
            }
            xkb_keycode_t kc = xkb_keymap_key_by_name(keymap.get(), std::string(*name).c_str());
            if (kc != XKB_KEYCODE_INVALID && kc > 8 && kc < 8 + 0x300) {
                out[vk] = static_cast<std::uint16_t>(kc - 8);
            }
        }
        return out;
    }();
    return codes;
}

// evdev BTN_LEFT, BTN_RIGHT, BTN_MIDDLE; the platform numbers them left, right, centre.
int evdevButton(int platformButton) {
    switch (platformButton) {
        case 1:
            return 0x111;
        case 2:
            return 0x112;
        default:
            return 0x110;
    }
}

class MutterEventPoster final : public EventPoster {
  public:
    explicit MutterEventPoster(EventPosterOptions options) : options_(std::move(options)) {
        try {
            desktop_ = dbus::MutterDesktop::shared();
        } catch (const std::exception&) {
            desktop_ = nullptr;  // no bus: accessibility reads as denied
        }
    }

    ~MutterEventPoster() override { restoreSettings(); }

    bool canCreate(const InputEvent& event) override {
        if (!desktop_) {
            return false;
        }
        if (auto* key = std::get_if<KeyboardEvent>(&event)) {
            return key->virtualKey < evdevCodes().size() && evdevCodes()[key->virtualKey] != 0;
        }
        if (auto* mouse = std::get_if<MouseEvent>(&event)) {
            return mouse->button >= 0 && mouse->button <= 2;
        }
        return true;
    }

    void post(const InputEvent& event) override {
        auto session = desktop_ ? desktop_->inputSession() : nullptr;
        if (!session) {
            return;  // nothing is shared: there is no stream to place the pointer on
        }
        std::visit([&](const auto& e) { postOne(*session, e); }, event);
    }

    bool isAccessibilityGranted() override {
        auto now = options_.now();
        {
            std::lock_guard guard(lock_);
            if (checked_ && now - *checked_ < std::chrono::seconds(1)) {
                return granted_;
            }
        }
        // The session's virtual keyboard and pointer: both device types offered.
        auto services = desktop_ ? dbus::mutterServices() : std::nullopt;
        bool granted = services && (services->deviceTypes & 3u) == 3u;
        std::lock_guard guard(lock_);
        checked_ = now;
        granted_ = granted;
        return granted;
    }

    // The compositor keeps password fields to itself: nothing tells this client about them.
    bool isSecureInput() override { return false; }

    void restoreSettings() override {
        const auto keys = held_.takeAll();
        std::set<int> buttons;
        {
            std::lock_guard guard(lock_);
            buttons.swap(pressedButtons_);
        }
        auto session = desktop_ ? desktop_->inputSession() : nullptr;
        if (!session) {
            return;  // the compositor let go of them with the session
        }
        for (auto k : keys) {
            session->key(k, false);
        }
        for (int b : buttons) {
            session->pointerButton(b, false);
        }
    }

  private:
    // The session's monitor, looked up once per session.
    std::optional<dbus::MutterMonitor> monitorOf(const dbus::MutterSession& session) {
        {
            std::lock_guard guard(lock_);
            if (monitor_ && monitor_->connector == session.connector()) {
                return monitor_;
            }
        }
        try {
            for (const auto& m : dbus::mutterLayout().monitors) {
                if (m.connector == session.connector()) {
                    std::lock_guard guard(lock_);
                    monitor_ = m;
                    return m;
                }
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    void moveTo(dbus::MutterSession& session, ScreenPoint p) {
        auto m = monitorOf(session);
        if (!m || m->logicalWidth <= 0 || m->logicalHeight <= 0) {
            return;
        }
        // Global points (the layout's coordinates) to the stream's pixels; a point off the
        // monitor stays on its edge.
        double x = (p.x - m->x) * m->pixelWidth / m->logicalWidth;
        double y = (p.y - m->y) * m->pixelHeight / m->logicalHeight;
        x = std::clamp(x, 0.0, double(m->pixelWidth - 1));
        y = std::clamp(y, 0.0, double(m->pixelHeight - 1));
        session.pointerMotion(x, y);
    }

    void postOne(dbus::MutterSession& session, const MouseEvent& e) {
        moveTo(session, e.point);
        int button = evdevButton(e.button);
        if (isButtonPress(e.type)) {
            session.pointerButton(button, true);
            std::lock_guard guard(lock_);
            pressedButtons_.insert(button);
        } else if (isButtonRelease(e.type)) {
            session.pointerButton(button, false);
            std::lock_guard guard(lock_);
            pressedButtons_.erase(button);
        }
    }

    void postOne(dbus::MutterSession& session, const WheelEvent& e) {
        moveTo(session, e.point);
        // Positive vertical scrolls up, positive horizontal scrolls left: negative steps on
        // the compositor's axes (0 vertical, 1 horizontal).
        auto steps = [](std::int32_t v) {
            return static_cast<int>(-std::clamp<std::int64_t>(v, -kMaxWheelClicksPerMessage,
                                                              kMaxWheelClicksPerMessage));
        };
        if (e.vertical != 0) {
            session.pointerAxisDiscrete(0, steps(e.vertical));
        }
        if (e.horizontal != 0) {
            session.pointerAxisDiscrete(1, steps(e.horizontal));
        }
    }

    void postOne(dbus::MutterSession& session, const KeyboardEvent& e) {
        const auto& codes = evdevCodes();
        if (e.virtualKey >= codes.size() || codes[e.virtualKey] == 0) {
            return;
        }
        const std::uint16_t code = codes[e.virtualKey];
        static const ModifierLayout modifiers =
            modifierLayout([&codes](std::uint16_t vk) { return codes[vk]; });
        // Modifiers as on X11: the compositor too only knows pressed keys.
        const auto around = held_.around(code, e.down, e.flags, modifiers);
        HeldKeys::post(around, code, e.down,
                       [&session](std::uint16_t k, bool down) { session.key(k, down); });
        for (auto k : held_.settle(code, e.down, around.lifted)) {
            session.key(k, false);
        }
    }

    const EventPosterOptions options_;
    std::shared_ptr<dbus::MutterDesktop> desktop_;
    std::mutex lock_;
    HeldKeys held_;
    std::set<int> pressedButtons_;
    std::optional<dbus::MutterMonitor> monitor_;
    std::optional<std::chrono::steady_clock::time_point> checked_;
    bool granted_ = false;
};

}  // namespace

std::shared_ptr<EventPoster> makeMutterEventPoster(EventPosterOptions options) {
    return std::make_shared<MutterEventPoster>(std::move(options));
}

}  // namespace vazodizovo
