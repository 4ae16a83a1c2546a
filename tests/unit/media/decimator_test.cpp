/*
 * Checks FrameDecimator's rate limit. A picture passes when at least 98% of the 1/fps interval has
 * gone since the last accepted one. A time that goes back is accepted and becomes the reference,
 * and a non-finite time is accepted and lets the next one through. Also checks that
 * captureOutputSize takes each side from the options, else from the display, rounded down to even.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/media/capture.hpp"
#include "core/media/frame_decimator.hpp"

namespace vazodizovo {
namespace {

TEST(FrameDecimator, AcceptsAtMostMaxFPSWithTolerance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        int fps;
        std::vector<double> times;
        std::vector<bool> accepted;
    };
    // At 30 fps the tolerated interval is 0.98 / 30 ≈ 0.03267 s, so 0.0327 passes and 0.030 does
    // not; at 60 it is ≈ 0.01633 s, between 0.016 and 0.0164. At 1 fps, 0.98 passes but 1.5 is
    // only 0.52 s after it.
    const Case cases[] = {
        {"just above the tolerated interval", 30, {0.0, 0.0327}, {true, true}},
        {"too soon", 30, {0.0, 0.030}, {true, false}},
        {"exactly at the tolerated interval", 30, {0.0, 0.98 / 30.0}, {true, true}},
        {"16 ms at 60 is too soon", 60, {0.0, 0.016}, {true, false}},
        {"16.4 ms at 60", 60, {0.0, 0.0164}, {true, true}},
        {"rejection keeps the old reference", 30, {0.0, 0.02, 0.033}, {true, false, true}},
        {"time going back becomes the reference",
         30,
         {5.0, 4.0, 4.01, 4.04},
         {true, true, false, true}},
        {"invalid time is accepted and forgets", 30, {1.0, nan, 1.001}, {true, true, true}},
        {"infinite time too", 30, {1.0, inf, 1.001, 1.002}, {true, true, true, false}},
        {"one per second", 1, {0.0, 0.5, 0.98, 1.5}, {true, false, true, false}},
    };
    for (const auto& c : cases) {
        FrameDecimator d(c.fps);
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(d.accept(c.times[i]), c.accepted[i]) << c.what << " at " << i;
        }
    }
}

TEST(FrameDecimator, RateChangeAppliesToTheNextPicture) {
    FrameDecimator d(30);
    EXPECT_DOUBLE_EQ(d.minimumInterval(), 1.0 / 30.0);
    EXPECT_TRUE(d.accept(0.0));
    EXPECT_FALSE(d.accept(0.02));
    d.setMaxFPS(60);
    // At 60 fps the limit is 0.98 / 60 ≈ 0.0163 s, and the 0.02 s since the picture at 0.0 now
    // clears it.
    EXPECT_TRUE(d.accept(0.02));
    EXPECT_EQ(d.lastAccepted(), 0.02);
}

TEST(CaptureOutputSize, OptionsOrDisplayRoundedDownToEven) {
    DisplayInfo display;
    display.pixelWidth = 1365;
    display.pixelHeight = 767;
    struct Case {
        std::optional<int> w, h;
        OutputSize expected;
    };
    // The display's 1365 × 767 becomes 1364 × 766; a side left unset in the options comes from the
    // display, as 766 in the last case.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {1364, 766}},
        {1001, 751, {1000, 750}},
        {1920, 1200, {1920, 1200}},
        {640, std::nullopt, {640, 766}},
    };
    for (const auto& c : cases) {
        CaptureOptions o;
        o.width = c.w;
        o.height = c.h;
        EXPECT_EQ(captureOutputSize(display, o), c.expected);
    }
}

TEST(CapturedSample, PresentationTimeInSeconds) {
    CapturedSample s;
    // A sample with no time set reports NaN; 1,500,000 µs is 1.5 s.
    EXPECT_TRUE(std::isnan(s.presentationSeconds()));
    s.presentationMicros = 1'500'000;
    EXPECT_DOUBLE_EQ(s.presentationSeconds(), 1.5);
}

}  // namespace
}  // namespace vazodizovo
