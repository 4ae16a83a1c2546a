#pragma once
// A test client on the X server: a window over the whole screen, focused, that records the
// pointer and key events it receives.
#include <xcb/xcb.h>

#include "core/support/xcb.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>

namespace vazodizovo::test {

struct RecordedEvent {
    std::uint8_t type;    // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY, …
    std::uint8_t detail;  // key code or button
    std::int16_t rootX;
    std::int16_t rootY;
    std::uint16_t state;  // modifier and button masks before the event
};

class XEventRecorder {
  public:
    explicit XEventRecorder(const std::string& display) : c_(xcb::connect(display)) {
        if (xcb_connection_has_error(c_.get()) != 0) {
            throw std::runtime_error("cannot connect to " + display);
        }
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data;
        root_ = s->root;
        window_ = xcb_generate_id(c_.get());
        std::uint32_t values[] = {1,  // override-redirect
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(c_.get(), XCB_COPY_FROM_PARENT, window_, root_, 0, 0, s->width_in_pixels,
                          s->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_.get(), window_);
        xcb_flush(c_.get());
        waitFor([](const RecordedEvent&) { return false; }, std::chrono::milliseconds(0),
                XCB_EXPOSE);
        xcb_set_input_focus(c_.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        sync();
    }

    xcb_connection_t* connection() const { return c_.get(); }
    xcb_window_t window() const { return window_; }

    void sync() {
        free(xcb_get_input_focus_reply(c_.get(), xcb_get_input_focus(c_.get()), nullptr));
    }

    // Collects events until one satisfies `done` (returned last) or the time runs out; also
    // returns when an event of `rawType` arrives, if given.
    std::vector<RecordedEvent> waitFor(const std::function<bool(const RecordedEvent&)>& done,
                                       std::chrono::milliseconds extra = {}, int rawType = -1) {
        std::vector<RecordedEvent> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) + extra;
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_.get())) {
                std::unique_ptr<xcb_generic_event_t, decltype(&free)> ev(raw, &free);
                int type = ev->response_type & 0x7F;
                if (type == rawType) {
                    return out;
                }
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE || type == XCB_BUTTON_PRESS ||
                    type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY) {
                    // All five share the layout of xcb_key_press_event_t.
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev.get());
                    out.push_back({static_cast<std::uint8_t>(type), k->detail, k->root_x, k->root_y,
                                   k->state});
                    if (done(out.back())) {
                        return out;
                    }
                }
            }
            pollfd pfd{xcb_get_file_descriptor(c_.get()), POLLIN, 0};
            poll(&pfd, 1, 50);
        }
        return out;
    }

    // Events up to a motion to (x, y), the marker a test posts after what it checks.
    std::vector<RecordedEvent> untilMotionAt(int x, int y) {
        auto events = waitFor([&](const RecordedEvent& e) {
            return e.type == XCB_MOTION_NOTIFY && e.rootX == x && e.rootY == y;
        });
        if (events.empty() || events.back().type != XCB_MOTION_NOTIFY || events.back().rootX != x ||
            events.back().rootY != y) {
            throw std::runtime_error("marker motion never arrived");
        }
        events.pop_back();
        return events;
    }

    // The core keyboard mapping's keysym for a key code, in column 0 (plain) or 1 (shifted).
    std::uint32_t keysym(std::uint8_t keycode, int column = 0) {
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> r(
            xcb_get_keyboard_mapping_reply(c_.get(), xcb_get_keyboard_mapping(c_.get(), keycode, 1),
                                           nullptr),
            &free);
        if (!r || column >= r->keysyms_per_keycode) {
            return 0;
        }
        return xcb_get_keyboard_mapping_keysyms(r.get())[column];
    }

    bool autoRepeat() {
        std::unique_ptr<xcb_get_keyboard_control_reply_t, decltype(&free)> r(
            xcb_get_keyboard_control_reply(c_.get(), xcb_get_keyboard_control(c_.get()), nullptr),
            &free);
        return r && r->global_auto_repeat != 0;
    }

    // Keys the server sees as down, by key code.
    std::vector<std::uint8_t> keysDown() {
        std::unique_ptr<xcb_query_keymap_reply_t, decltype(&free)> r(
            xcb_query_keymap_reply(c_.get(), xcb_query_keymap(c_.get()), nullptr), &free);
        std::vector<std::uint8_t> down;
        for (int i = 0; r && i < 256; ++i) {
            if (r->keys[i / 8] & (1 << (i % 8))) {
                down.push_back(static_cast<std::uint8_t>(i));
            }
        }
        return down;
    }

    std::uint16_t pointerMask() {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> r(
            xcb_query_pointer_reply(c_.get(), xcb_query_pointer(c_.get(), root_), nullptr), &free);
        return r ? r->mask : 0;
    }

  private:
    xcb::Connection c_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

}  // namespace vazodizovo::test
