/*
 * Tests HeldKeys, which tracks the keys it has sent down and adds or lifts modifiers around each
 * press so the press carries exactly the flags it names. around works out what to press and lift,
 * and post sends those events around the key itself. settle then records the outcome and returns
 * any keys that still need releasing.
 */
#include "core/input/held_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vazodizovo {
namespace {

// A keyboard whose code for each virtual key is the key plus 8 (as X key codes run), except
// that it has no right Command key.
const ModifierLayout kLayout =
    modifierLayout([](std::uint16_t vk) { return vk == 54 ? 0 : vk + 8; });
// Codes from kLayout: a is 8, left Shift 64, right Shift 68; in the cases below, 63, 66 and 67 are
// the codes pressed for the command, alternate and control flags.
constexpr std::uint16_t kA = 0 + 8, kShiftL = 56 + 8, kShiftR = 60 + 8;

// Renders the events for one key as "code+" or "code-" separated by spaces, in posting order,
// followed by the releases that settle asks for.
std::string sent(HeldKeys& held, std::uint16_t code, bool down, std::uint64_t flags) {
    std::string out;
    const auto around = held.around(code, down, flags, kLayout);
    HeldKeys::post(around, code, down, [&](std::uint16_t k, bool d) {
        out += (out.empty() ? "" : " ") + std::to_string(k) + (d ? "+" : "-");
    });
    for (auto k : held.settle(code, down, around.lifted)) {
        out += " " + std::to_string(k) + "-";
    }
    return out;
}

TEST(HeldKeys, APressCarriesExactlyTheModifiersItNames) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> held;  // pressed earlier, in order
        std::uint16_t code;
        bool down;
        std::uint64_t flags;
        std::string expected;
    };
    // Added modifiers are pressed before the key and released after it in reverse order, and
    // lifted ones come back in reverse too. A modifier held on either side satisfies its flag, and
    // releases pass through untouched.
    const Case cases[] = {
        {"named, nobody holds it: pressed around", {}, kA, true, KeyFlags::shift, "64+ 8+ 64-"},
        {"named, held on the right: nothing added", {kShiftR}, kA, true, KeyFlags::shift, "8+"},
        {"held, left out: released around", {kShiftL}, kA, true, 0, "64- 8+ 64+"},
        {"both sides held, left out", {kShiftL, kShiftR}, kA, true, 0, "64- 68- 8+ 68+ 64+"},
        {"a release is left alone", {kShiftL}, kA, false, KeyFlags::control, "8-"},
        {"a modifier's own flag", {}, kShiftL, true, KeyFlags::shift, "64+"},
        {"a modifier press names another",
         {},
         kShiftL,
         true,
         KeyFlags::shift | KeyFlags::control,
         "67+ 64+ 67-"},
        {"two named", {}, kA, true, KeyFlags::command | KeyFlags::alternate, "66+ 63+ 8+ 63- 66-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldKeys held;
        for (auto k : c.held) {
            // Earlier presses go through sent as well, so settle records them as held.
            sent(held, k, true, 0);
        }
        EXPECT_EQ(sent(held, c.code, c.down, c.flags), c.expected);
    }
}

TEST(HeldKeys, AModifierLetGoWhileItWasLiftedIsReleasedAgain) {
    HeldKeys held;
    sent(held, kShiftL, true, 0);
    const auto around = held.around(kA, true, 0, kLayout);
    ASSERT_EQ(around.lifted, std::vector<std::uint16_t>{kShiftL});
    // Another thread releases everything between the lift and the press again.
    EXPECT_EQ(held.takeAll(), (std::set<std::uint16_t>{kShiftL}));
    // post would press the lifted Shift back after the key, but it is no longer recorded as held,
    // so settle asks for it to be released again.
    EXPECT_EQ(held.settle(kA, true, around.lifted), std::vector<std::uint16_t>{kShiftL});
    // Only the a press stays recorded; the Shift released again is not counted as held.
    EXPECT_EQ(held.takeAll(), (std::set<std::uint16_t>{kA}));
    EXPECT_TRUE(held.takeAll().empty());
}

}  // namespace
}  // namespace vazodizovo
