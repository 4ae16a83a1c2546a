/*
 * Drives InputInjector and the X11 EventPoster against a private Xvfb server and checks, through
 * an XEventRecorder window, the events the server actually delivers. Every fixture poster reads
 * the time from probeClock, an atomic count of seconds the tests set, so they decide when the
 * cached secure-input answer falls due. Most tests end with a pointer motion used as a marker and
 * collect the recorded events until it arrives, so each check sees exactly the events posted
 * before it. Cases cover pointer mapping onto a display at an offset, buttons and wheel, keys
 * under two layouts and across the whole key map, modifiers, releaseAll with auto-repeat, secure
 * input seen as another client's keyboard grab, concurrent callers, and servers without XTEST or
 * without a display.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/input/event_poster_x11.hpp"
#include "core/input/input_injector.hpp"
#include "core/input/key_map.hpp"
#include "core/input/secure_input_x11.hpp"
#include "tests/support/x_event_recorder.hpp"
#include "tests/support/xvfb.hpp"

namespace vazodizovo {
namespace {

using test::RecordedEvent;
using test::XEventRecorder;
using test::Xvfb;

// Values for the message type, the fourth argument of injectPointer.
constexpr std::uint8_t kMove = 0, kDown = 1, kUp = 2, kScroll = 3;

class X11Injection : public ::testing::Test {
  protected:
    Xvfb xvfb{Xvfb::Options{640, 480, {}}};
    XEventRecorder recorder{xvfb.display()};
    // The poster's clock: seconds since the steady clock's epoch, starting at 0.
    std::atomic<std::int64_t> probeClock{0};
    std::shared_ptr<EventPoster> poster = makeX11EventPoster(
        {xvfb.display(), [this] {
             return std::chrono::steady_clock::time_point(std::chrono::seconds(probeClock.load()));
         }});
    // The geometry is width, height and origin: this one covers the whole 640 by 480 screen.
    InputInjector injector{PointerGeometry{640, 480, 0, 0}, poster};

    // Posts a motion to (x, y) of the root and returns what the window got before it.
    // The default marker alternates between two points, so that it is always a real move.
    std::vector<RecordedEvent> eventsUntilMarker(int x = -1, int y = 5) {
        if (x < 0) {
            // Default markers alternate: markers_ 0 gives x=7, 1 gives x=8, then 7 again.
            x = 7 + (markers_++ % 2);
        }
        poster->post(MouseEvent{MouseEventType::mouseMoved, {double(x), double(y)}, 0, 0});
        // Returns every event recorded before the motion at (x, y).
        return recorder.untilMotionAt(x, y);
    }
    // Counts default markers; its parity picks the x of the next one.
    int markers_ = 0;
    // The modifier bits go straight to injectKey; the later tests use 1 for shift and 2 for
    // control.
    void key(const char* code, bool down, std::uint8_t mods = 0) {
        injector.injectKey(down, mods, code);
    }
    void setLayout(const char* layout) {
        // ASSERT_EQ in this void helper ends only the helper, so the calling test goes on after a
        // failure.
        std::string cmd = "setxkbmap -display " + xvfb.display() + " " + layout;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
};

std::vector<RecordedEvent> ofType(const std::vector<RecordedEvent>& events, std::uint8_t type) {
    std::vector<RecordedEvent> out;
    for (const auto& e : events) {
        if (e.type == type) {
            out.push_back(e);
        }
    }
    return out;
}

TEST_F(X11Injection, PointerReachesTheCornersOfADisplayAtAnOffset) {
    // A 320 by 240 display whose origin is at (320, 240): the lower right quarter of the screen.
    injector.setGeometry({320, 240, 320, 240});
    struct Case {
        std::uint16_t x, y;
        int rootX, rootY;
    };
    // Worked through: 65535 maps to 320+319=639, the last pixel, and 32768 maps to 320+160=480,
    // the middle.
    const Case cases[] = {
        {0, 0, 320, 240},         {65535, 0, 639, 240},     {0, 65535, 320, 479},
        {65535, 65535, 639, 479}, {32768, 32768, 480, 360},
    };
    for (const auto& c : cases) {
        injector.injectPointer(c.x, c.y, 0, kMove, 0, 0);
        // waitFor returns the events up to the first match, so the last one is the motion sought.
        auto events = recorder.waitFor([&](const RecordedEvent& e) {
            return e.type == XCB_MOTION_NOTIFY && e.rootX == c.rootX && e.rootY == c.rootY;
        });
        ASSERT_FALSE(events.empty()) << c.x << "," << c.y;
        EXPECT_EQ(events.back().rootX, c.rootX);
        EXPECT_EQ(events.back().rootY, c.rootY);
    }
}

TEST_F(X11Injection, ButtonsAndDrags) {
    // left down, drag, up; right; middle: X numbers them 1, 3 and 2.
    injector.injectPointer(1000, 1000, 1, kDown, 0, 0);
    // The move carries button value 1 while the left button is down, which should appear as a
    // drag.
    injector.injectPointer(30000, 30000, 1, kMove, 0, 0);
    injector.injectPointer(30000, 30000, 0, kUp, 0, 0);
    injector.injectPointer(30000, 30000, 2, kDown, 0, 0);
    injector.injectPointer(30000, 30000, 0, kUp, 0, 0);
    injector.injectPointer(30000, 30000, 4, kDown, 0, 0);
    injector.injectPointer(30000, 30000, 0, kUp, 0, 0);
    auto events = eventsUntilMarker();
    std::vector<std::pair<int, int>> buttons;
    for (const auto& e : events) {
        if (e.type == XCB_BUTTON_PRESS || e.type == XCB_BUTTON_RELEASE) {
            buttons.emplace_back(e.type, e.detail);
        }
    }
    EXPECT_EQ(buttons, (std::vector<std::pair<int, int>>{{XCB_BUTTON_PRESS, 1},
                                                         {XCB_BUTTON_RELEASE, 1},
                                                         {XCB_BUTTON_PRESS, 3},
                                                         {XCB_BUTTON_RELEASE, 3},
                                                         {XCB_BUTTON_PRESS, 2},
                                                         {XCB_BUTTON_RELEASE, 2}}));
    // The press lands where the pointer was sent, and the drag carries the left button.
    auto presses = ofType(events, XCB_BUTTON_PRESS);
    ASSERT_FALSE(presses.empty());
    // The fixture's own geometry, used to compute where the press must land.
    PointerGeometry g{640, 480, 0, 0};
    EXPECT_EQ(presses[0].rootX, g.global(1000, 1000).x);
    EXPECT_EQ(presses[0].rootY, g.global(1000, 1000).y);
    bool dragged = false;
    for (const auto& e : ofType(events, XCB_MOTION_NOTIFY)) {
        // At least one motion must carry the left button mask and sit at the x given for 30000.
        dragged |= (e.state & XCB_BUTTON_MASK_1) != 0 && e.rootX == g.global(30000, 0).x;
    }
    EXPECT_TRUE(dragged);
}

TEST_F(X11Injection, WheelDeltasBecomeBoundedButtonClicks) {
    struct Case {
        std::int16_t sx, sy;
        std::map<int, int> clicks;  // button -> presses
    };
    // Each unit of delta is one click: (0, 3) gives three presses of button 5; negative y uses 4,
    // negative x 6, positive x 7; the extreme deltas are capped at kMaxWheelClicksPerMessage, and
    // zero gives no click.
    const Case cases[] = {
        {0, 3, {{5, 3}}},
        {0, -2, {{4, 2}}},
        {-2, 0, {{6, 2}}},
        {1, 1, {{5, 1}, {7, 1}}},
        {-32768, -32768, {{4, kMaxWheelClicksPerMessage}, {6, kMaxWheelClicksPerMessage}}},
        {32767, 0, {{7, kMaxWheelClicksPerMessage}}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        injector.injectPointer(100, 100, 0, kScroll, c.sx, c.sy);
        std::map<int, int> presses;
        for (const auto& e : eventsUntilMarker()) {
            if (e.type == XCB_BUTTON_PRESS) {
                ++presses[e.detail];
            }
        }
        EXPECT_EQ(presses, c.clicks) << c.sx << "," << c.sy;
    }
}

TEST_F(X11Injection, KeysFollowThePersonsLayout) {
    struct Case {
        const char* code;
        std::uint32_t us;
        std::uint32_t fr;
    };
    // Codes name physical keys: KeyA gives 'a' under us but 'q' under fr, while KeyB and Space are
    // the same in both.
    const Case cases[] = {
        {"KeyA", 'a', 'q'},   {"KeyQ", 'q', 'a'},
        {"KeyW", 'w', 'z'},   {"KeyZ", 'z', 'w'},
        {"KeyM", 'm', ','},   {"Semicolon", ';', 'm'},
        {"Digit1", '1', '&'}, {"Digit2", '2', 0xe9 /* é */},
        {"Minus", '-', ')'},  {"Enter", 0xff0d, 0xff0d},
        {"Space", ' ', ' '},  {"KeyB", 'b', 'b'},
    };
    // fr comes first, so the switch to us is checked as a real change of layout.
    for (const char* layout : {"fr", "us"}) {
        setLayout(layout);
        for (const auto& c : cases) {
            key(c.code, true);
            key(c.code, false);
            auto presses = ofType(eventsUntilMarker(), XCB_KEY_PRESS);
            // Each press and release of a code must produce exactly one key press, with no extra
            // key around it.
            ASSERT_EQ(presses.size(), 1u) << layout << " " << c.code;
            EXPECT_EQ(recorder.keysym(presses[0].detail), std::string(layout) == "fr" ? c.fr : c.us)
                << layout << " " << c.code;
        }
    }
}

TEST_F(X11Injection, EveryKeyWithAnXEquivalentPressesItsOwnKey) {
    // Maps each X keycode to the virtual keys of the entries that pressed it.
    std::map<std::uint8_t, std::set<std::uint16_t>> virtualKeysByKeycode;
    for (const auto& entry : KeyMap::entries()) {
        // Fn has no X key: injecting it must throw eventCreationFailed, and it is left out of the
        // map.
        if (entry.code == "Fn") {
            try {
                key("Fn", true);
                ADD_FAILURE() << "Fn has no X key";
            } catch (const InputError& e) {
                EXPECT_EQ(e.kind(), InputError::Case::eventCreationFailed);
            }
            continue;
        }
        key(std::string(entry.code).c_str(), true);
        key(std::string(entry.code).c_str(), false);
        auto events = eventsUntilMarker();
        auto presses = ofType(events, XCB_KEY_PRESS);
        auto releases = ofType(events, XCB_KEY_RELEASE);
        ASSERT_EQ(presses.size(), 1u) << entry.code;
        ASSERT_EQ(releases.size(), 1u) << entry.code;
        // Press and release must land on the same keycode.
        EXPECT_EQ(presses[0].detail, releases[0].detail) << entry.code;
        virtualKeysByKeycode[presses[0].detail].insert(entry.virtualKey);
    }
    // One physical key per virtual key: only names sharing a virtual key share a key code.
    EXPECT_EQ(virtualKeysByKeycode.size(), 115u);
    for (const auto& [keycode, vks] : virtualKeysByKeycode) {
        EXPECT_EQ(vks.size(), 1u) << int(keycode);
    }

    // The keys whose meaning does not depend on the layout.
    struct Case {
        const char* code;
        std::uint32_t keysym;
    };
    // No setLayout call here, so these keysyms are checked under whatever layout the server starts
    // with.
    const Case cases[] = {
        {"Escape", 0xff1b},
        {"Tab", 0xff09},
        {"Backspace", 0xff08},
        {"Delete", 0xffff},
        {"Insert", 0xff63},
        {"Help", 0xff63},
        {"Home", 0xff50},
        {"End", 0xff57},
        {"PageUp", 0xff55},
        {"PageDown", 0xff56},
        {"ArrowLeft", 0xff51},
        {"ArrowUp", 0xff52},
        {"ArrowRight", 0xff53},
        {"ArrowDown", 0xff54},
        {"ShiftLeft", 0xffe1},
        {"ShiftRight", 0xffe2},
        {"ControlLeft", 0xffe3},
        {"ControlRight", 0xffe4},
        {"AltLeft", 0xffe9},
        {"MetaLeft", 0xffeb},
        {"MetaRight", 0xffec},
        {"CapsLock", 0xffe5},
        {"F1", 0xffbe},
        {"F12", 0xffc9},
        {"F9", 0xffc6},
        {"F10", 0xffc7},
        {"NumLock", 0xff7f},
        {"NumpadClear", 0xff7f},
        {"NumpadEnter", 0xff8d},
        {"NumpadAdd", 0xffab},
        {"NumpadSubtract", 0xffad},
        {"NumpadMultiply", 0xffaa},
        {"NumpadDivide", 0xffaf},
        {"NumpadEqual", 0xffbd},
        {"AudioVolumeMute", 0x1008ff12},
        {"AudioVolumeDown", 0x1008ff11},
        {"AudioVolumeUp", 0x1008ff13},
    };
    for (const auto& c : cases) {
        key(c.code, true);
        key(c.code, false);
        auto presses = ofType(eventsUntilMarker(), XCB_KEY_PRESS);
        ASSERT_EQ(presses.size(), 1u) << c.code;
        EXPECT_EQ(recorder.keysym(presses[0].detail), c.keysym) << c.code;
    }
}

TEST_F(X11Injection, ModifiersNamedButNotHeldArePressedAroundTheKey) {
    // Both modifiers are named but not held, so the expected order is: shift, control, the key,
    // then control and shift released in reverse before the key's own release.
    key("KeyA", true, 1 | 2);
    key("KeyA", false, 1 | 2);
    auto events = eventsUntilMarker();
    std::vector<std::pair<int, std::uint32_t>> seen;
    for (const auto& e : events) {
        if (e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE) {
            seen.emplace_back(e.type, recorder.keysym(e.detail));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint32_t>>{{XCB_KEY_PRESS, 0xffe1},
                                                                {XCB_KEY_PRESS, 0xffe3},
                                                                {XCB_KEY_PRESS, 'a'},
                                                                {XCB_KEY_RELEASE, 0xffe3},
                                                                {XCB_KEY_RELEASE, 0xffe1},
                                                                {XCB_KEY_RELEASE, 'a'}}));
    auto presses = ofType(events, XCB_KEY_PRESS);
    ASSERT_EQ(presses.size(), 3u);
    // The key's press must see both modifier masks set.
    EXPECT_EQ(presses[2].state & (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL),
              XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL);

    // Held by the operator (either side): no extra press.
    key("ShiftRight", true, 1);
    key("KeyB", true, 1);
    key("KeyB", false, 1);
    key("ShiftRight", false, 0);
    presses = ofType(eventsUntilMarker(), XCB_KEY_PRESS);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(recorder.keysym(presses[0].detail), 0xffe2u);
    EXPECT_EQ(recorder.keysym(presses[1].detail), std::uint32_t('b'));
    // The 'b' press still carries the shift mask, from the right shift key.
    EXPECT_NE(presses[1].state & XCB_MOD_MASK_SHIFT, 0);
}

TEST_F(X11Injection, ReleaseAllLetsGoOfEverythingAndRestoresAutoRepeat) {
    // Runs once with the server's auto-repeat on and once with it off.
    for (bool personsRepeat : {true, false}) {
        std::uint32_t mode = personsRepeat ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
        // The recorder sets auto-repeat on the server itself; sync makes the change take effect
        // before the check.
        xcb_change_keyboard_control(recorder.connection(), XCB_KB_AUTO_REPEAT_MODE, &mode);
        recorder.sync();
        ASSERT_EQ(recorder.autoRepeat(), personsRepeat);

        injector.injectPointer(20000, 20000, 0, kMove, 0, 0);
        key("KeyA", true);
        key("ShiftLeft", true, 1);
        injector.injectPointer(20000, 20000, 1, kDown, 0, 0);
        // The marker's y depends on the pass, so the two passes never end at the same point.
        eventsUntilMarker(9, 9 + personsRepeat);
        EXPECT_EQ(recorder.keysDown().size(), 2u);
        EXPECT_NE(recorder.pointerMask() & XCB_BUTTON_MASK_1, 0);
        // While the injector holds keys, auto-repeat is off whatever it was before.
        EXPECT_FALSE(recorder.autoRepeat());

        // Three things were held: KeyA, ShiftLeft and the left button.
        EXPECT_EQ(injector.releaseAll(), 3);
        auto events = eventsUntilMarker(11, 11 + personsRepeat);
        auto keyReleases = ofType(events, XCB_KEY_RELEASE);
        ASSERT_EQ(keyReleases.size(), 2u);
        EXPECT_EQ(recorder.keysym(keyReleases[0].detail), 0xffe1u);  // newest first
        EXPECT_EQ(recorder.keysym(keyReleases[1].detail), std::uint32_t('a'));
        ASSERT_EQ(ofType(events, XCB_BUTTON_RELEASE).size(), 1u);
        EXPECT_TRUE(recorder.keysDown().empty());
        EXPECT_EQ(recorder.pointerMask() & XCB_BUTTON_MASK_1, 0);
        // Auto-repeat returns to the value set at the start of the pass, and a second releaseAll
        // finds nothing to let go.
        EXPECT_EQ(recorder.autoRepeat(), personsRepeat);
        EXPECT_EQ(injector.releaseAll(), 0);
    }
}

TEST_F(X11Injection, SecureInputIsAnotherClientsKeyboardGrab) {
    // The recorder's client grabs the keyboard on its own window; the reply is freed with free,
    // and success means it got the grab.
    auto grab = [&] {
        std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&free)> r(
            xcb_grab_keyboard_reply(
                recorder.connection(),
                xcb_grab_keyboard(recorder.connection(), 0, recorder.window(), XCB_CURRENT_TIME,
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr),
            &free);
        return r && r->status == XCB_GRAB_STATUS_SUCCESS;
    };
    auto ungrab = [&] {
        xcb_ungrab_keyboard(recorder.connection(), XCB_CURRENT_TIME);
        recorder.sync();
    };

    // Not sharing: nothing is probed, the answer is no.
    ASSERT_TRUE(grab());
    // Not sharing: the answer is false even though another client holds the keyboard.
    EXPECT_FALSE(poster->isSecureInput());

    poster->setSharing(true);
    // Sharing: the other client's grab reads as secure input, and key injection throws
    // secureInputActive.
    EXPECT_TRUE(poster->isSecureInput());
    try {
        key("KeyA", true);
        ADD_FAILURE() << "key injected under a grab";
    } catch (const InputError& e) {
        EXPECT_EQ(e.kind(), InputError::Case::secureInputActive);
    }
    // Pointer messages still go through.
    EXPECT_NO_THROW(injector.injectPointer(0, 0, 0, kMove, 0, 0));

    // Within the second the cached answer stands; after it, a new probe.
    ungrab();
    // The clock is still at 0, so the true answer cached before the ungrab stands.
    EXPECT_TRUE(poster->isSecureInput());
    probeClock = 1;
    // At 1 second the answer is due again; the new probe finds no grab.
    EXPECT_FALSE(poster->isSecureInput());
    // The probe's own grab was let go at once.
    EXPECT_TRUE(grab());
    ungrab();

    // Moving the clock on to 5 makes the next key injection probe again, and with no grab the keys
    // pass.
    probeClock = 5;
    EXPECT_NO_THROW(key("KeyA", true));
    EXPECT_NO_THROW(key("KeyA", false));
    poster->setSharing(false);
    // With sharing off the answer is false even under a grab.
    ASSERT_TRUE(grab());
    EXPECT_FALSE(poster->isSecureInput());
    ungrab();
}

// One probe for the process: a poster that did not probe gets the answer another one cached
// within the second (the keyboard is grabbed at most once a second, whoever asks).
TEST_F(X11Injection, PostersShareOneSecureInputProbe) {
    // One probe on the shared clock, handed to both posters through options.secureInput.
    auto probe = makeX11SecureInputProbe({xvfb.display(), [this] {
                                              return std::chrono::steady_clock::time_point(
                                                  std::chrono::seconds(probeClock.load()));
                                          }});
    EventPosterOptions options;
    options.display = xvfb.display();
    options.secureInput = probe;
    auto injecting = makeX11EventPoster(options);
    auto polling = makeX11EventPoster(options);
    // Only the injecting poster turns sharing on.
    injecting->setSharing(true);

    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&free)> grabbed(
        xcb_grab_keyboard_reply(
            recorder.connection(),
            xcb_grab_keyboard(recorder.connection(), 0, recorder.window(), XCB_CURRENT_TIME,
                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr),
        &free);
    ASSERT_TRUE(grabbed && grabbed->status == XCB_GRAB_STATUS_SUCCESS);
    EXPECT_TRUE(injecting->isSecureInput());
    EXPECT_TRUE(probe->isSecureInput());
    xcb_ungrab_keyboard(recorder.connection(), XCB_CURRENT_TIME);
    recorder.sync();
    // Within the second: the cached answer, for every asker.
    EXPECT_TRUE(polling->isSecureInput());
    probeClock = probeClock + 1;
    // Once due, the first asker's new probe answers for the other poster and for the probe itself.
    EXPECT_FALSE(polling->isSecureInput());
    EXPECT_FALSE(injecting->isSecureInput());
    polling->setSharing(false);
    // Turning sharing off through polling also makes the shared probe answer false.
    EXPECT_FALSE(probe->isSecureInput());
}

// The injector (on the I/O pool) and the poll (on the main thread) ask at once, and the answer
// falls due meanwhile: they share one probe, so no asker's own grab meets another's and reads
// as a prompt holding the keyboard.
TEST_F(X11Injection, AskersAtOnceNeverMistakeEachOtherForAPrompt) {
    auto probe = makeX11SecureInputProbe({xvfb.display(), [this] {
                                              return std::chrono::steady_clock::time_point(
                                                  std::chrono::seconds(probeClock.load()));
                                          }});
    // Six threads each ask 40 times, moving the clock first so that each call is due for a new
    // probe.
    probe->setSharing(true);
    std::atomic<int> prompts{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 6; ++i) {
        askers.emplace_back([&] {
            for (int k = 0; k < 40; ++k) {
                ++probeClock;  // each time due again
                prompts += probe->isSecureInput() ? 1 : 0;
            }
        });
    }
    for (auto& t : askers) {
        t.join();
    }
    // No client holds a grab here, so a single true answer would mean one asker's grab was read by
    // another.
    EXPECT_EQ(prompts.load(), 0);
    probe->setSharing(false);
}

// The flags of a key are exactly its modifiers: a modifier an earlier key left held but this
// one leaves out is let go around it, one it names that nobody holds is pressed around it.
TEST_F(X11Injection, KeyFlagsAreExactlyTheEventsModifiers) {
    // The same modifier bits as in the other key tests.
    constexpr std::uint8_t kShift = 1, kControl = 2;
    // Sequence: shift held, then KeyA without shift, so shift must be let go around it; KeyB with
    // shift; shift released; KeyC with control, which must be pressed around it.
    key("ShiftLeft", true, kShift);
    key("KeyA", true, 0);
    key("KeyA", false, 0);
    key("KeyB", true, kShift);
    key("KeyB", false, kShift);
    key("ShiftLeft", false, 0);
    key("KeyC", true, kControl);
    key("KeyC", false, kControl);
    auto events = eventsUntilMarker();
    std::map<std::uint32_t, std::uint16_t> stateAtPress;
    // Keyed by keysym, so the count checks below test only that each letter was pressed.
    for (const auto& e : ofType(events, XCB_KEY_PRESS)) {
        stateAtPress[recorder.keysym(e.detail)] = e.state;
    }
    ASSERT_EQ(stateAtPress.count('a'), 1u);
    ASSERT_EQ(stateAtPress.count('b'), 1u);
    ASSERT_EQ(stateAtPress.count('c'), 1u);
    auto modifiers = [&](std::uint32_t keysym) {
        return int(stateAtPress[keysym]) & int(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL);
    };
    EXPECT_EQ(modifiers('a'), 0);
    EXPECT_EQ(modifiers('b'), int(XCB_MOD_MASK_SHIFT));
    EXPECT_EQ(modifiers('c'), int(XCB_MOD_MASK_CONTROL));
    EXPECT_TRUE(recorder.keysDown().empty());
    // Every modifier the injector pressed around a key was released again, so nothing is left
    // held.
    EXPECT_EQ(injector.releaseAll(), 0);
}

// Messages arrive on one thread while the end of the session releases from another and the
// application polls secure input: at the end nothing is held and auto-repeat is back.
TEST_F(X11Injection, ConcurrentInjectionReleaseAndProbes) {
    // Auto-repeat must be on at the start, so the final check shows it was restored, not merely
    // left as it was.
    ASSERT_TRUE(recorder.autoRepeat());
    poster->setSharing(true);
    std::atomic<bool> stop{false};
    std::thread typist([&] {
        // Codes cycle with modifiers 0, 1 and 2, and only every third key is released: i=0 presses
        // and releases KeyA, i=1 leaves KeyS held with shift, i=2 leaves ShiftLeft held with
        // control.
        const char* codes[] = {"KeyA", "KeyS", "ShiftLeft", "Digit1"};
        for (int i = 0; !stop; ++i) {
            try {
                key(codes[i % 4], true, static_cast<std::uint8_t>(i % 3));
                if (i % 3 == 0) {
                    key(codes[i % 4], false);
                }
            } catch (const InputError&) {
                // a probe's instant grab never reads as another client's
                ADD_FAILURE() << "key refused";
                return;
            }
        }
    });
    std::thread pointer([&] {
        for (int i = 0; !stop; ++i) {
            // x steps by 977 modulo 65536, spreading moves over the screen; odd steps press button
            // value 1 and even steps release.
            auto x = static_cast<std::uint16_t>((i * 977) & 0xFFFF);
            injector.injectPointer(x, x, static_cast<std::uint8_t>(i % 2), i % 2 ? kDown : kUp, 0,
                                   0);
        }
    });
    std::thread poll([&] {
        for (int i = 0; !stop; ++i) {
            // Setting the clock to i makes the cached answer due again on almost every call.
            probeClock = i;
            EXPECT_FALSE(poster->isSecureInput());
        }
    });
    // Fifty releases 2 ms apart, all while the other threads keep pressing.
    for (int i = 0; i < 50; ++i) {
        injector.releaseAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    typist.join();
    pointer.join();
    poll.join();
    // After the threads are joined, one last release clears what they pressed after the last
    // concurrent one.
    injector.releaseAll();
    eventsUntilMarker(13, 17);
    EXPECT_TRUE(recorder.keysDown().empty());
    // Only the left and right button masks are checked.
    EXPECT_EQ(recorder.pointerMask() & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3), 0);
    EXPECT_TRUE(recorder.autoRepeat());
}

TEST(X11InjectionDenied, WithoutXTestAccessibilityIsDenied) {
    // The server is started with the XTEST extension turned off.
    Xvfb xvfb{Xvfb::Options{320, 240, {"-extension", "XTEST"}}};
    auto poster = makeX11EventPoster({xvfb.display()});
    EXPECT_FALSE(poster->isAccessibilityGranted());
    InputInjector injector{PointerGeometry{320, 240, 0, 0}, poster};
    // The first pass tries a button press, the second a key press; each must throw
    // accessibilityDenied.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                injector.injectPointer(0, 0, 1, kDown, 0, 0);
            } else {
                injector.injectKey(true, 0, "KeyA");
            }
            ADD_FAILURE() << i;
        } catch (const InputError& e) {
            EXPECT_EQ(e.kind(), InputError::Case::accessibilityDenied);
        }
    }
    // Nothing got pressed, so there is nothing to release.
    EXPECT_EQ(injector.releaseAll(), 0);
}

TEST(X11InjectionDenied, WithoutADisplayNothingIsGranted) {
    // On an unreachable display nothing is granted, no event can be built, and secure input reads
    // false even while sharing.
    auto poster = makeX11EventPoster({":no-such-display"});
    EXPECT_FALSE(poster->isAccessibilityGranted());
    EXPECT_FALSE(poster->canCreate(KeyboardEvent{0, true, 0}));
    poster->setSharing(true);
    EXPECT_FALSE(poster->isSecureInput());
}

}  // namespace
}  // namespace vazodizovo
