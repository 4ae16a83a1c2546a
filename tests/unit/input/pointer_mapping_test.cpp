/*
 * Tests the pure pieces the injector builds on. These are mapping 0 to 65535 coordinates onto a
 * display, decoding button bits, choosing the button of each action from the previous and current
 * masks, negating scroll deltas, and counting click series by place, button and time.
 */
#include "core/input/pointer_mapping.hpp"
#include "core/input/click_tracker.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

TEST(PointerGeometry, MapsNormalisedCoordinatesOntoTheDisplay) {
    struct Case {
        PointerGeometry g;
        std::uint16_t x, y;
        ScreenPoint local, global;
    };
    // Local is c times (size minus 1) over 65535, rounded: 32768 on a 1440 display gives 719.51,
    // so 720. Global adds the origin: 65535 on a 1920 display at -1920 gives 1919 - 1920 = -1.
    const Case cases[] = {
        {{1440, 900, 0, 0}, 0, 0, {0, 0}, {0, 0}},
        {{1440, 900, 0, 0}, 65535, 65535, {1439, 899}, {1439, 899}},
        {{1440, 900, 0, 0}, 32768, 0, {720, 0}, {720, 0}},  // 719.51 rounds up
        {{1920, 1080, -1920, 0}, 0, 65535, {0, 1079}, {-1920, 1079}},
        {{1920, 1080, -1920, 0}, 65535, 0, {1919, 0}, {-1, 0}},
        {{1280, 1024, 1920, -200}, 65535, 65535, {1279, 1023}, {3199, 823}},
        // size 0 or 1: every coordinate is the origin
        {{0, 1, 50, 60}, 65535, 65535, {0, 0}, {50, 60}},
        {{-5, 1, 50, 60}, 40000, 1, {0, 0}, {50, 60}},
        // 3 points wide: (2*c)/65535, halves away from zero
        {{3, 3, 0, 0}, 16384, 49151, {1, 1}, {1, 1}},
        {{3, 3, 0, 0}, 16383, 49152, {0, 2}, {0, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.g.local(c.x, c.y), c.local) << c.x << "," << c.y;
        EXPECT_EQ(c.g.global(c.x, c.y), c.global) << c.x << "," << c.y;
    }
}

TEST(PointerButton, RawValuesAndPlatformNumbers) {
    EXPECT_EQ(pointerButtonFrom(1), PointerButton::left);
    EXPECT_EQ(pointerButtonFrom(2), PointerButton::right);
    EXPECT_EQ(pointerButtonFrom(4), PointerButton::middle);
    // Only the single bits 1, 2 and 4 name a button. Combinations such as 3 or 5, and higher bits,
    // give nullopt.
    for (int raw : {0, 3, 5, 8, 255}) {
        EXPECT_EQ(pointerButtonFrom(static_cast<std::uint8_t>(raw)), std::nullopt) << raw;
    }
    EXPECT_EQ(platformButtonNumber(PointerButton::left), 0);
    EXPECT_EQ(platformButtonNumber(PointerButton::right), 1);
    EXPECT_EQ(platformButtonNumber(PointerButton::middle), 2);
}

TEST(PointerResolver, ChoosesTheButtonOfEachAction) {
    using A = PointerAction;
    using B = PointerButton;
    struct Case {
        A action;
        std::uint8_t prev, cur;
        B expected;
    };
    // A down takes the newly set bit and an up the newly cleared one. If there is none, a down
    // falls back to the first button of the current mask and an up to the first of the previous.
    // Move and scroll take the first of the current mask. First means left, then right, then
    // middle (6 gives right), and an empty mask gives left.
    const Case cases[] = {
        {A::down, 0, 1, B::left},    {A::down, 1, 3, B::right},  // the newly pressed one
        {A::down, 2, 6, B::middle},  {A::down, 3, 3, B::left},   // nothing new: first of current
        {A::down, 6, 6, B::right},   {A::down, 1, 0, B::left},   // no button at all
        {A::down, 0, 0xF8, B::left},                             // meaningless bits only
        {A::up, 1, 0, B::left},      {A::up, 3, 1, B::right},    // the newly released one
        {A::up, 7, 3, B::middle},    {A::up, 6, 6, B::right},  // still all held: first of previous
        {A::up, 0, 0, B::left},      {A::move, 0, 2, B::right}, {A::move, 0, 6, B::right},
        {A::move, 7, 4, B::middle},  {A::move, 1, 0, B::left},  {A::scroll, 0, 4, B::middle},
        {A::scroll, 0, 0, B::left},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PointerResolver::button(c.action, c.prev, c.cur), c.expected)
            << static_cast<int>(c.action) << " " << int(c.prev) << "->" << int(c.cur);
    }
}

TEST(ScrollTranslator, NegatesAfterWidening) {
    struct Case {
        std::int16_t sx, sy;
        WheelDeltas expected;
    };
    // The results are (vertical, horizontal) = (-sy, -sx). Negating -32768 gives 32768, which fits
    // only after widening past 16 bits.
    const Case cases[] = {
        {0, 3, {-3, 0}},
        {-2, 0, {0, 2}},
        {-32768, -32768, {32768, 32768}},
        {32767, 32767, {-32767, -32767}},
        {0, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScrollTranslator::wheelDeltas(c.sx, c.sy), c.expected) << c.sx << "," << c.sy;
    }
}

TEST(ClickTracker, CountsSeriesAtOnePlaceWithOneButton) {
    using B = PointerButton;
    struct Step {
        B button;
        ScreenPoint at;
        double time;
        std::int64_t expected;
    };
    // Each row continues from the tracker state the previous row left.
    const Step steps[] = {
        {B::left, {100, 100}, 1000.0, 1},
        {B::left, {100, 100}, 1000.125, 2},
        {B::left, {105, 95}, 1000.25, 3},   // 5 points on each axis still counts
        {B::left, {105, 95}, 1000.375, 3},  // capped
        {B::left, {111, 95}, 1000.5, 1},    // 6 points away on x
        {B::left, {111, 100}, 1000.625, 2},
        {B::left, {111, 106}, 1000.75, 1},    // 6 points away on y
        {B::right, {111, 106}, 1000.875, 1},  // other button
        {B::right, {111, 106}, 1001.25, 1},   // 0.375 s later
        {B::right, {111, 106}, 1001.5, 2},
    };
    ClickTracker t;
    EXPECT_EQ(t.count, 0);
    // Each call stores button, point and time, even when the series restarts. A step counts on
    // only with the same button, at most 5 points away on each axis, and soon enough: a gap of
    // 0.25 s continues the series, while 0.375 s restarts it.
    for (const auto& s : steps) {
        EXPECT_EQ(t.clickState(s.button, s.at, s.time), s.expected) << s.time;
        EXPECT_EQ(t.lastButton, s.button);
        EXPECT_EQ(t.lastPoint, s.at);
        EXPECT_EQ(t.lastTime, s.time);
    }
}

}  // namespace
}  // namespace vazodizovo
