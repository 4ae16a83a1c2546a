#include "core/input/input_injector.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/input/key_map.hpp"
#include "core/protocol/binary_payloads.hpp"

namespace vazodizovo {
namespace {

MouseEventType mouseType(PointerAction action, PointerButton b, std::uint8_t mask) {
    switch (action) {
        case PointerAction::down:
            return b == PointerButton::left    ? MouseEventType::leftMouseDown
                   : b == PointerButton::right ? MouseEventType::rightMouseDown
                                               : MouseEventType::otherMouseDown;
        case PointerAction::up:
            return b == PointerButton::left    ? MouseEventType::leftMouseUp
                   : b == PointerButton::right ? MouseEventType::rightMouseUp
                                               : MouseEventType::otherMouseUp;
        default:
            if (mask & 1) {
                return MouseEventType::leftMouseDragged;
            }
            if (mask & 2) {
                return MouseEventType::rightMouseDragged;
            }
            if (mask & 4) {
                return MouseEventType::otherMouseDragged;
            }
            return MouseEventType::mouseMoved;
    }
}

MouseEventType upType(PointerButton b) {
    return mouseType(PointerAction::up, b, 0);
}

}  // namespace

InputInjector::InputInjector(PointerGeometry geometry, std::shared_ptr<EventPoster> poster,
                             Clock now)
    : poster_(std::move(poster)), now_(std::move(now)), geometry_(geometry) {}

double InputInjector::wallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void InputInjector::inject(const PointerEvent& event) {
    injectPointer(event.x, event.y, event.buttons.rawValue, event.action.rawValue, event.scrollX,
                  event.scrollY);
}

void InputInjector::inject(const KeyEvent& event) {
    injectKey(event.down, event.mods.rawValue, event.code);
}

void InputInjector::injectPointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons,
                                  std::uint8_t actionByte, std::int16_t scrollX,
                                  std::int16_t scrollY) {
    if (!poster_->isAccessibilityGranted()) {
        throw InputError::accessibilityDenied();
    }
    if (actionByte > 3) {
        return;
    }
    auto action = static_cast<PointerAction>(actionByte);
    std::uint8_t previous;
    PointerGeometry geometry;
    {
        std::lock_guard guard(lock_);
        previous = lastButtons_;
        lastButtons_ = buttons;
        geometry = geometry_;
    }
    ScreenPoint point = geometry.global(x, y);
    {
        std::lock_guard guard(lock_);
        lastPoint_ = point;
    }

    if (action == PointerAction::scroll) {
        WheelDeltas d = ScrollTranslator::wheelDeltas(scrollX, scrollY);
        InputEvent wheel = WheelEvent{d.vertical, d.horizontal, point};
        if (!poster_->canCreate(wheel)) {
            throw InputError::eventCreationFailed();
        }
        poster_->post(wheel);
        return;
    }

    PointerButton b = PointerResolver::button(action, previous, buttons);
    MouseEvent mouse{mouseType(action, b, buttons), point, platformButtonNumber(b), 0};
    if (!poster_->canCreate(mouse)) {
        throw InputError::eventCreationFailed();
    }
    if (action == PointerAction::down || action == PointerAction::up) {
        double t = now_();
        {
            std::lock_guard guard(lock_);
            mouse.clickState = clicks_.clickState(b, point, t);
        }
        std::lock_guard guard(lock_);
        if (action == PointerAction::up) {
            std::erase(heldButtons_, b);
        } else if (std::find(heldButtons_.begin(), heldButtons_.end(), b) == heldButtons_.end()) {
            heldButtons_.push_back(b);
        }
    }
    poster_->post(mouse);
}

void InputInjector::injectKey(bool down, std::uint8_t mods, std::string_view code) {
    if (!poster_->isAccessibilityGranted()) {
        throw InputError::accessibilityDenied();
    }
    if (poster_->isSecureInput()) {
        throw InputError::secureInputActive();
    }
    std::optional<std::uint16_t> vk = KeyMap::keyCode(code);
    if (!vk) {
        throw InputError::unknownKeyCode(std::string(code));
    }
    InputEvent key = KeyboardEvent{*vk, down, KeyFlags::fromModifiers(mods)};
    if (!poster_->canCreate(key)) {
        throw InputError::eventCreationFailed();
    }
    {
        std::lock_guard guard(lock_);
        if (!down) {
            std::erase_if(heldKeys_, [&](const HeldKey& k) { return k.code == *vk; });
        } else if (auto it = std::find_if(heldKeys_.begin(), heldKeys_.end(),
                                          [&](const HeldKey& k) { return k.code == *vk; });
                   it != heldKeys_.end()) {
            it->mods = mods;
        } else {
            heldKeys_.push_back({*vk, mods});
        }
    }
    poster_->post(key);
}

std::int64_t InputInjector::releaseAll() {
    std::vector<HeldKey> keys;
    std::vector<PointerButton> buttons;
    ScreenPoint point;
    {
        std::lock_guard guard(lock_);
        keys.swap(heldKeys_);
        buttons.swap(heldButtons_);
        point = lastPoint_;
    }
    std::int64_t count = 0;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        InputEvent up = KeyboardEvent{it->code, false, 0};
        if (!poster_->canCreate(up)) {
            continue;
        }
        poster_->post(up);
        ++count;
    }
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
        InputEvent up = MouseEvent{upType(*it), point, platformButtonNumber(*it), 0};
        if (!poster_->canCreate(up)) {
            continue;
        }
        poster_->post(up);
        ++count;
    }
    {
        std::lock_guard guard(lock_);
        lastButtons_ = 0;
    }
    poster_->restoreSettings();
    return count;
}

void InputInjector::setGeometry(PointerGeometry geometry) {
    std::lock_guard guard(lock_);
    geometry_ = geometry;
}

void InputInjector::setSharing(bool sharing) {
    poster_->setSharing(sharing);
}

std::vector<InputInjector::HeldKey> InputInjector::heldKeys() const {
    std::lock_guard guard(lock_);
    return heldKeys_;
}

std::vector<PointerButton> InputInjector::heldButtons() const {
    std::lock_guard guard(lock_);
    return heldButtons_;
}

}  // namespace vazodizovo
