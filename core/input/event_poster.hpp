#pragma once
// The platform side of input injection: builds and delivers finished events. The injector's
// logic runs against this interface; each platform backend's poster and a recording poster
// implement it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/input/pointer_mapping.hpp"
#include "core/input/secure_input.hpp"

namespace vazodizovo {

// Mouse event kinds, numbered as the program's event types.
enum class MouseEventType : std::uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

constexpr bool isButtonPress(MouseEventType t) noexcept {
    return t == MouseEventType::leftMouseDown || t == MouseEventType::rightMouseDown ||
           t == MouseEventType::otherMouseDown;
}

constexpr bool isButtonRelease(MouseEventType t) noexcept {
    return t == MouseEventType::leftMouseUp || t == MouseEventType::rightMouseUp ||
           t == MouseEventType::otherMouseUp;
}

struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    ScreenPoint point;            // global
    int button = 0;               // platform button number: 0 left, 1 right, 2 centre
    std::int64_t clickState = 0;  // 0 when not set
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

// Wheel values in lines: positive vertical scrolls up, positive horizontal scrolls left.
struct WheelEvent {
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    ScreenPoint point;
    friend bool operator==(const WheelEvent&, const WheelEvent&) = default;
};

struct KeyboardEvent {
    std::uint16_t virtualKey = 0;
    bool down = false;
    std::uint64_t flags = 0;  // KeyFlags
    friend bool operator==(const KeyboardEvent&, const KeyboardEvent&) = default;
};

using InputEvent = std::variant<MouseEvent, WheelEvent, KeyboardEvent>;

class EventPoster {
  public:
    virtual ~EventPoster() = default;

    // Whether the platform can make this event at all (false: the event cannot be created,
    // e.g. a key with no equivalent on this keyboard). Asked before anything is posted.
    virtual bool canCreate(const InputEvent& event) = 0;
    // Delivers a finished event, in order with the ones before it.
    virtual void post(const InputEvent& event) = 0;
    // Whether this process may inject input at all.
    virtual bool isAccessibilityGranted() = 0;
    // Whether another program currently swallows synthetic keystrokes (a password prompt).
    virtual bool isSecureInput() = 0;
    // Puts back whatever the poster changed for injecting (e.g. key auto-repeat); called once
    // the held keys and buttons are released.
    virtual void restoreSettings() {}
    // A session is sharing (or no longer): probes that disturb the person run only then.
    virtual void setSharing(bool sharing) {}
};

struct EventPosterOptions {
    std::string display;  // X11 only; empty: $DISPLAY
    // Clock of the secure-input probe's once-a-second limit.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // The process's secure-input probe (X11); none: one of the poster's own, over `display`.
    std::shared_ptr<SecureInputProbe> secureInput = nullptr;
};

// The poster of the platform backend this process runs (core/support/platform_backend.hpp).
// Always returns a poster: without a usable platform it reports accessibility as denied.
std::shared_ptr<EventPoster> makeSystemEventPoster(EventPosterOptions options = {});

// Largest number of wheel clicks one message may produce on each axis. Each click is a
// press and a release that every client under the pointer handles; a real wheel notch or a
// strong trackpad flick stays well below 32 lines per message, while a hostile delta of 32768
// would queue 65536 button events per axis and stall the person's desktop.
inline constexpr int kMaxWheelClicksPerMessage = 32;

}  // namespace vazodizovo
