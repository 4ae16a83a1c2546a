#include "core/media/frame_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/media/frame_decimator.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;
using TimePoint = FrameSchedule::TimePoint;

const TimePoint kStart = TimePoint{} + 1000s;

double seconds(TimePoint t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A capture loop that wakes `late` after each due time and delivers at once; every stamp goes
// through the decimator the runtime puts after the capture, at the same rate.
struct Delivered {
    int delivered = 0;
    int passed = 0;
};
Delivered deliverFor(FrameSchedule& schedule, int fps, std::chrono::microseconds late,
               std::chrono::seconds span) {
    FrameDecimator decimator(fps);
    Delivered run;
    for (TimePoint now = schedule.due() + late; now < kStart + span; now = schedule.due() + late) {
        if (!schedule.isDue(now)) {
            ADD_FAILURE() << "woke before the picture was due";
            break;
        }
        schedule.delivered(now);
        ++run.delivered;
        run.passed += decimator.accept(seconds(now)) ? 1 : 0;
    }
    return run;
}

TEST(FrameSchedule, LateWakeUpsKeepTheCadenceAndEveryPictureClearsTheDecimator) {
    // Wake-ups late by up to 1% of an interval (ppoll's own lateness is far less).
    for (auto late : {0us, 100us, 330us}) {
        SCOPED_TRACE(late.count());
        FrameSchedule schedule(30, kStart);
        EXPECT_EQ(schedule.interval(), 33333us);
        const Delivered run = deliverFor(schedule, 30, late, 10s);
        // 300 pictures in ten seconds, not 28 or 29 a second.
        EXPECT_GE(run.delivered, 299);
        EXPECT_LE(run.delivered, 301);
        EXPECT_EQ(run.passed, run.delivered);
    }
}

TEST(FrameSchedule, AfterAStallTheNextPictureWaitsMostOfAnIntervalInsteadOfCatchingUp) {
    FrameSchedule schedule(30, kStart);
    schedule.delivered(kStart);
    const TimePoint stalled = kStart + 200ms;  // six intervals late
    ASSERT_TRUE(schedule.isDue(stalled));
    schedule.delivered(stalled);
    EXPECT_EQ(schedule.due(), stalled + schedule.interval() * 99 / 100);

    FrameDecimator decimator(30);
    EXPECT_TRUE(decimator.accept(seconds(stalled)));
    EXPECT_TRUE(decimator.accept(seconds(schedule.due())));
    EXPECT_FALSE(schedule.isDue(schedule.due() - 1us));
}

TEST(FrameSchedule, ANothingTurnWaitsAWholeIntervalFromNow) {
    FrameSchedule schedule(10, kStart);
    const TimePoint now = kStart + 5ms;
    schedule.skipped(now);
    EXPECT_EQ(schedule.due(), now + 100ms);
}

TEST(FrameSchedule, ARetryWaitsItsOwnDelayWithoutMovingTheCadence) {
    for (auto wait : {100us, 2000us}) {
        SCOPED_TRACE(wait.count());
        FrameSchedule schedule(30, kStart);
        schedule.delivered(kStart);
        const TimePoint due = schedule.due();
        schedule.retryAfter(due, wait);  // every picture still held downstream
        EXPECT_FALSE(schedule.isDue(due + wait - 1us));
        EXPECT_EQ(schedule.due(), due + wait);
        schedule.delivered(due + wait);
        // As for any picture: one interval after this one was due, unless that is sooner than
        // 99% of an interval after its stamp.
        EXPECT_EQ(schedule.due(),
                  std::max(due + schedule.interval(), due + wait + schedule.interval() * 99 / 100));
    }
}

TEST(FrameSchedule, ARateBelowOneIsOnePictureASecond) {
    for (int fps : {0, -5}) {
        FrameSchedule schedule(fps, kStart);
        EXPECT_EQ(schedule.interval(), 1s);
        EXPECT_TRUE(schedule.isDue(kStart));
    }
}

}  // namespace
}  // namespace vazodizovo
