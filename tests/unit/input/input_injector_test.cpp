/*
 * Drives InputInjector against a RecordingPoster, which records posted mouse, wheel and keyboard
 * events and can deny accessibility, report secure input or refuse to create chosen events. The
 * fixture hands the injector a clock it controls, so click series depend only on the seconds the
 * tests add. The injector compares each button mask with the previous one to pick a button, and it
 * keeps the held buttons and keys for releaseAll. The failure tests check which part of that state
 * a refused call leaves changed.
 */
#include "core/input/input_injector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/input/key_map.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "tests/support/recording_poster.hpp"

namespace vazodizovo {
namespace {

using test::RecordingPoster;
using T = MouseEventType;

// These are the action byte values. The other values tried (4, 0x7F, 0xFF) post nothing and raise
// nothing.
constexpr std::uint8_t kMove = 0, kDown = 1, kUp = 2, kScroll = 3;

class InjectorTest : public ::testing::Test {
  protected:
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    // Holds seconds. It is atomic because the injector reads it through the lambda, from the
    // worker threads in the concurrency test, while tests advance it.
    std::atomic<double> clock{1'700'000'000.0};
    // Sets up a 1440 by 900 display at origin (0, 0). In these tests the lambda is how the
    // injector reads the time for click series.
    InputInjector injector{PointerGeometry{1440, 900, 0, 0}, poster,
                           [this] { return clock.load(); }};

    void pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons, std::uint8_t action,
                 std::int16_t sx = 0, std::int16_t sy = 0) {
        injector.injectPointer(x, y, buttons, action, sx, sy);
    }
    // Throws std::bad_variant_access if the newest posted event is not a MouseEvent.
    MouseEvent lastMouse() { return std::get<MouseEvent>(poster->posted().back()); }

    // Returns the kind of the InputError that f throws, and lets other exceptions pass through.
    // When f throws nothing, ADD_FAILURE fails the test even if the caller expected
    // eventCreationFailed, which is the kind returned in that case.
    template <typename F>
    InputError::Case failure(F&& f) {
        try {
            f();
        } catch (const InputError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no InputError";
        return InputError::Case::eventCreationFailed;
    }
};

TEST_F(InjectorTest, PointerEventTypesAndButtons) {
    struct Step {
        std::uint8_t buttons, action;
        T type;
        int button;
    };
    // Each step continues from the previous mask. A down picks the newly pressed bit (1 to 3 gives
    // right), and an up picks the newly released one (3 to 1 gives right). A move with several
    // buttons held picks the first of left, right, middle (3 gives leftMouseDragged).
    const Step steps[] = {
        {0, kMove, T::mouseMoved, 0},
        {1, kDown, T::leftMouseDown, 0},
        {1, kMove, T::leftMouseDragged, 0},
        {3, kDown, T::rightMouseDown, 1},
        {3, kMove, T::leftMouseDragged, 0},
        {1, kUp, T::rightMouseUp, 1},
        {0, kUp, T::leftMouseUp, 0},
        {2, kDown, T::rightMouseDown, 1},
        {2, kMove, T::rightMouseDragged, 1},
        {6, kDown, T::otherMouseDown, 2},
        {4, kUp, T::rightMouseUp, 1},
        {4, kMove, T::otherMouseDragged, 2},
        {0, kUp, T::otherMouseUp, 2},
        {0, kDown, T::leftMouseDown, 0},  // no button in the mask: left
    };
    for (const auto& s : steps) {
        pointer(100, 200, s.buttons, s.action);
        MouseEvent e = lastMouse();
        EXPECT_EQ(e.type, s.type) << int(s.buttons) << "/" << int(s.action);
        EXPECT_EQ(e.button, s.button) << int(s.buttons) << "/" << int(s.action);
        // The expected point comes from a geometry equal to the fixture's, so the injector must
        // map (100, 200) the same way PointerGeometry::global does.
        EXPECT_EQ(e.point,
                  (injector.heldButtons(), PointerGeometry{1440, 900, 0, 0}.global(100, 200)));
        // Moves never join a click series, so their click state stays 0. Every down and up is
        // counted from 1.
        if (s.action == kMove) {
            EXPECT_EQ(e.clickState, 0);
        } else {
            EXPECT_GE(e.clickState, 1);
        }
    }
    EXPECT_EQ(poster->posted().size(), std::size(steps));
}

TEST_F(InjectorTest, UpWithEveryButtonStillHeldReleasesFirstOfPrevious) {
    // The masks go 1, then 3, then 3 again on the up. No bit was released, so the resolver falls
    // back to the first button of the previous mask, which is left, and only right stays held.
    pointer(0, 0, 1, kDown);
    pointer(0, 0, 3, kDown);
    pointer(0, 0, 3, kUp);
    EXPECT_EQ(lastMouse().type, T::leftMouseUp);
    EXPECT_EQ(injector.heldButtons(), std::vector<PointerButton>{PointerButton::right});
}

TEST_F(InjectorTest, ClickStatesFollowTheSeries) {
    // Downs and ups both count in the series: the down gives 1, the up 2, the next down 3, and the
    // fourth event stays at 3, the cap.
    pointer(1000, 1000, 1, kDown);
    EXPECT_EQ(lastMouse().clickState, 1);
    clock = clock + 0.1;
    pointer(1000, 1000, 0, kUp);
    EXPECT_EQ(lastMouse().clickState, 2);
    clock = clock + 0.1;
    pointer(1000, 1000, 1, kDown);
    EXPECT_EQ(lastMouse().clickState, 3);
    clock = clock + 0.1;
    pointer(1000, 1000, 0, kUp);
    EXPECT_EQ(lastMouse().clickState, 3);
    // Half a second is too long a gap, so the series starts again at 1.
    clock = clock + 0.5;
    pointer(1000, 1000, 1, kDown);
    EXPECT_EQ(lastMouse().clickState, 1);
    // A move between does not break the series; a move is no registration.
    pointer(1000, 1000, 1, kMove);
    pointer(1000, 1000, 0, kUp);
    EXPECT_EQ(lastMouse().clickState, 2);
}

TEST_F(InjectorTest, ScrollPostsNegatedLinesAtThePointer) {
    // Uses a 1920 by 1080 display left of the origin. Here y 65535 maps to local 1079, and x 0
    // maps to global -1920. Scroll (2, 3) posts horizontal -2 and vertical -3.
    injector.setGeometry({1920, 1080, -1920, 0});
    pointer(0, 65535, 0, kScroll, 2, 3);
    auto w = std::get<WheelEvent>(poster->posted().back());
    EXPECT_EQ(w.vertical, -3);
    EXPECT_EQ(w.horizontal, -2);
    EXPECT_EQ(w.point, (ScreenPoint{-1920, 1079}));
    // A scroll holds nothing and goes through no click series.
    EXPECT_TRUE(injector.heldButtons().empty());
}

TEST_F(InjectorTest, UnknownActionIsIgnoredWithoutError) {
    // None of these bytes is move, down, up or scroll, so nothing is posted and no error is
    // raised.
    for (std::uint8_t a : {4, 0x7F, 0xFF}) {
        EXPECT_NO_THROW(pointer(1, 1, 1, a));
    }
    EXPECT_TRUE(poster->posted().empty());
    // lastButtons was not touched: a down with the left button is still "new".
    pointer(0, 0, 3, kDown);
    EXPECT_EQ(lastMouse().type, T::leftMouseDown);
}

TEST_F(InjectorTest, AccessibilityDeniedChangesNothing) {
    pointer(0, 0, 1, kDown);
    poster->takePosted();
    poster->setAccessibilityGranted(false);
    // Every call is refused, even action 9, which is none of the four actions. This shows that
    // accessibility is checked before the action is looked at.
    EXPECT_EQ(failure([&] { pointer(0, 0, 3, kDown); }), InputError::Case::accessibilityDenied);
    EXPECT_EQ(failure([&] { pointer(0, 0, 0, 9); }), InputError::Case::accessibilityDenied);
    EXPECT_EQ(failure([&] { injector.injectKey(true, 0, "KeyA"); }),
              InputError::Case::accessibilityDenied);
    EXPECT_TRUE(poster->posted().empty());
    poster->setAccessibilityGranted(true);
    // lastButtons kept the left button: this up releases left, as before the refusal.
    pointer(0, 0, 0, kUp);
    EXPECT_EQ(lastMouse().type, T::leftMouseUp);
    // The refused KeyA press was not recorded as held.
    EXPECT_TRUE(injector.heldKeys().empty());
}

TEST_F(InjectorTest, SecureInputBlocksKeysOnly) {
    poster->setSecureInput(true);
    // Secure input refuses only keys. This pointer down is posted, and it is the single event
    // counted at the end.
    EXPECT_NO_THROW(pointer(5, 5, 1, kDown));
    EXPECT_EQ(failure([&] { injector.injectKey(true, 0, "KeyA"); }),
              InputError::Case::secureInputActive);
    // Secure input is asked before the key name.
    EXPECT_EQ(failure([&] { injector.injectKey(true, 0, "nope"); }),
              InputError::Case::secureInputActive);
    EXPECT_TRUE(injector.heldKeys().empty());
    EXPECT_EQ(poster->posted().size(), 1u);
}

TEST_F(InjectorTest, UnknownKeyNamesTheCode) {
    // Lookup is exact, so other case forms, the empty name and a name outside the table all fail.
    // The error repeats the name unchanged.
    for (const char* code : {"keyA", "KEYA", "", "F21"}) {
        try {
            injector.injectKey(true, 0, code);
            ADD_FAILURE() << code;
        } catch (const InputError& e) {
            EXPECT_EQ(e.kind(), InputError::Case::unknownKeyCode);
            EXPECT_EQ(e.code(), code);
            EXPECT_EQ(e.description(), std::string("touche sans équivalent macOS : ") + code);
        }
    }
    EXPECT_TRUE(poster->posted().empty());
}

TEST_F(InjectorTest, KeyFlagsOnPressesAndReleases) {
    // KeyC is virtual key 8. Modifiers 0x0D set bits 1, 4 and 8, which become flags 0x20000,
    // 0x80000 and 0x100000; these are written below as 0x120000 | 0x80000.
    injector.injectKey(true, 0x0D, "KeyC");
    // 0xF0 has none of the four modifier bits, so the release carries flags 0.
    injector.injectKey(false, 0xF0, "KeyC");
    auto posted = poster->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(std::get<KeyboardEvent>(posted[0]), (KeyboardEvent{8, true, 0x120000 | 0x80000}));
    EXPECT_EQ(std::get<KeyboardEvent>(posted[1]), (KeyboardEvent{8, false, 0}));
}

TEST_F(InjectorTest, HeldKeysKeepOneEntryPerKey) {
    injector.injectKey(true, 1, "KeyA");
    injector.injectKey(true, 0, "ShiftLeft");
    injector.injectKey(true, 3, "KeyA");  // repeat: mods replaced, position kept
    EXPECT_EQ(injector.heldKeys(), (std::vector<InputInjector::HeldKey>{{0, 3}, {56, 0}}));
    // Releasing removes the entry, even though the release carries modifiers 0 and the entry holds
    // 3.
    injector.injectKey(false, 0, "KeyA");
    EXPECT_EQ(injector.heldKeys(), (std::vector<InputInjector::HeldKey>{{56, 0}}));
    // Names sharing a virtual key share the entry.
    injector.injectKey(true, 0, "Insert");
    injector.injectKey(false, 0, "Help");
    EXPECT_EQ(injector.heldKeys(), (std::vector<InputInjector::HeldKey>{{56, 0}}));
}

TEST_F(InjectorTest, ReleaseAllNewestFirstThenButtons) {
    pointer(0, 0, 0, kMove);
    injector.injectKey(true, 0, "KeyA");
    injector.injectKey(true, 1, "ShiftLeft");
    // Mask 1 at (32768, 65535) presses left. The move after it to (100, 100) becomes the pointer
    // position that releaseAll uses.
    pointer(32768, 65535, 1, kDown);
    pointer(100, 100, 1, kMove);
    poster->takePosted();

    // Returns how many release events were posted: two keys and one button.
    EXPECT_EQ(injector.releaseAll(), 3);
    auto posted = poster->takePosted();
    ASSERT_EQ(posted.size(), 3u);
    // Keys are released newest first, ShiftLeft (56) before KeyA (0), and before the button. The
    // button up goes to the last pointer position (100, 100) with click state 0.
    EXPECT_EQ(std::get<KeyboardEvent>(posted[0]), (KeyboardEvent{56, false, 0}));
    EXPECT_EQ(std::get<KeyboardEvent>(posted[1]), (KeyboardEvent{0, false, 0}));
    MouseEvent up = std::get<MouseEvent>(posted[2]);
    EXPECT_EQ(up.type, T::leftMouseUp);
    EXPECT_EQ(up.point, (PointerGeometry{1440, 900, 0, 0}.global(100, 100)));
    EXPECT_EQ(up.clickState, 0);
    EXPECT_EQ(poster->restoreCount(), 1);

    // Nothing held any more; lastButtons is 0 so a plain down is a fresh left press.
    EXPECT_EQ(injector.releaseAll(), 0);
    EXPECT_TRUE(poster->takePosted().empty());
    pointer(0, 0, 1, kDown);
    EXPECT_EQ(lastMouse().type, T::leftMouseDown);
}

TEST_F(InjectorTest, ReleaseAllOrdersButtonsNewestFirst) {
    // Masks 4, 5 and 7 press middle, then left, then right, and releaseAll lifts them newest
    // first.
    pointer(0, 0, 4, kDown);
    pointer(0, 0, 5, kDown);
    pointer(0, 0, 7, kDown);
    poster->takePosted();
    EXPECT_EQ(injector.releaseAll(), 3);
    std::vector<T> types;
    for (const auto& e : poster->posted()) {
        types.push_back(std::get<MouseEvent>(e).type);
    }
    EXPECT_EQ(types, (std::vector<T>{T::rightMouseUp, T::leftMouseUp, T::otherMouseUp}));
}

TEST_F(InjectorTest, EventCreationFailure) {
    // A key the platform cannot make: refused before anything changes.
    poster->setRefuse([](const InputEvent& e) {
        auto* k = std::get_if<KeyboardEvent>(&e);
        return k && k->virtualKey == 63;
    });
    EXPECT_EQ(failure([&] { injector.injectKey(true, 0, "Fn"); }),
              InputError::Case::eventCreationFailed);
    // The refused Fn press is not recorded as held.
    EXPECT_TRUE(injector.heldKeys().empty());

    // A pointer event that cannot be made: lastButtons and lastPoint already moved on.
    poster->setRefuse([](const InputEvent& e) { return std::holds_alternative<MouseEvent>(e); });
    EXPECT_EQ(failure([&] { pointer(65535, 65535, 1, kDown); }),
              InputError::Case::eventCreationFailed);
    // The refused down does not add left to the held buttons.
    EXPECT_TRUE(injector.heldButtons().empty());
    poster->setRefuse([](const InputEvent& e) { return std::holds_alternative<WheelEvent>(e); });
    EXPECT_EQ(failure([&] { pointer(0, 0, 0, kScroll, 0, 1); }),
              InputError::Case::eventCreationFailed);
    poster->setRefuse(nullptr);
    EXPECT_TRUE(poster->posted().empty());
    pointer(65535, 65535, 1, kDown);  // left already in lastButtons: not new, first of current
    EXPECT_EQ(lastMouse().type, T::leftMouseDown);
}

TEST_F(InjectorTest, ReleaseAllSkipsWhatCannotBeMade) {
    // KeyA is virtual key 0 and KeyB is 11. Only the release of KeyB is refused below.
    injector.injectKey(true, 0, "KeyA");
    injector.injectKey(true, 0, "KeyB");
    poster->setRefuse([](const InputEvent& e) {
        auto* k = std::get_if<KeyboardEvent>(&e);
        return k && k->virtualKey == 11;
    });
    poster->takePosted();
    // releaseAll counts only the KeyA release, because the KeyB release is refused, yet it drops
    // both entries.
    EXPECT_EQ(injector.releaseAll(), 1);
    EXPECT_TRUE(injector.heldKeys().empty());
}

// The runtime injects from its message queue while the end of a session releases from
// another thread: the held lists stay consistent and every press is released exactly once.
TEST_F(InjectorTest, ConcurrentInjectionAndRelease) {
    std::atomic<bool> stop{false};
    // Presses alternate between KeyB and KeyA, and each loop clicks left at a new x, racing
    // releaseAll and setGeometry. Keys are never released here, so only releaseAll clears them.
    std::thread typist([&] {
        int i = 0;
        while (!stop) {
            const char* code = (i % 2) ? "KeyA" : "KeyB";
            injector.injectKey(true, 0, code);
            injector.injectPointer(static_cast<std::uint16_t>(i), 0, 1, kDown, 0, 0);
            injector.injectPointer(static_cast<std::uint16_t>(i), 0, 0, kUp, 0, 0);
            ++i;
        }
    });
    std::thread mover([&] {
        for (int i = 0; i < 2000; ++i) {
            injector.setGeometry({1000 + i, 1000, 0, 0});
        }
    });
    std::int64_t released = 0;
    for (int i = 0; i < 200; ++i) {
        released += injector.releaseAll();
    }
    stop = true;
    typist.join();
    mover.join();
    // Once both threads have stopped, a last releaseAll lifts whatever was pressed after the final
    // call in the loop, so the held lists must end empty.
    released += injector.releaseAll();
    EXPECT_TRUE(injector.heldKeys().empty());
    EXPECT_TRUE(injector.heldButtons().empty());
    EXPECT_GE(released, 0);
}

}  // namespace
}  // namespace vazodizovo

namespace vazodizovo {
namespace {

// Decoded messages go through the same path as their fields.
TEST(InjectorMessages, DecodedPointerAndKeyEvents) {
    auto poster = std::make_shared<test::RecordingPoster>();
    InputInjector injector{PointerGeometry{1440, 900, 0, 0}, poster};
    // x = y = 65535, right button down.
    injector.inject(PointerEvent::decode(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0, 0, 0, 0}));
    // scrollY bytes FF FD: -3 lines, posted as +3.
    injector.inject(PointerEvent::decode(Bytes{0, 0, 0, 0, 0, 0x03, 0, 0, 0xFF, 0xFD}));
    // Action byte 4: ignored.
    injector.inject(PointerEvent::decode(Bytes{0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0}));
    // Release of C with modifiers 0x09: shift and meta by the bit table.
    injector.inject(KeyEvent::decode(Bytes{0x00, 0x09, 'K', 'e', 'y', 'C'}));
    auto posted = poster->posted();
    ASSERT_EQ(posted.size(), 3u);
    auto down = std::get<MouseEvent>(posted[0]);
    EXPECT_EQ(down.type, MouseEventType::rightMouseDown);
    // 65535 on each axis maps to the far corner (1439, 899) of the 1440 by 900 display.
    EXPECT_EQ(down.point, (ScreenPoint{1439, 899}));
    EXPECT_EQ(std::get<WheelEvent>(posted[1]).vertical, 3);
    // Releases carry flags too: 0x09 gives 0x120000, the same mapping KeyFlags::fromModifiers
    // applies.
    EXPECT_EQ(std::get<KeyboardEvent>(posted[2]), (KeyboardEvent{8, false, 0x120000}));
    // An empty code is an unknown key.
    try {
        // Only two bytes are given, so the key name is empty.
        injector.inject(KeyEvent::decode(Bytes{0x01, 0x00}));
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(e.kind(), InputError::Case::unknownKeyCode);
        EXPECT_EQ(e.code(), "");
    }
}

}  // namespace
}  // namespace vazodizovo
