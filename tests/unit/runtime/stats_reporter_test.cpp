/*
 * Tests StatsMeter's windowed rates and StatsReporter's timer-driven sampling. The meter adds up
 * frames, bytes and drops; sample() turns them into a StatsPayload using the seconds since
 * windowStart, then restarts the window at the given time. The reporter reads an injected clock
 * and queue-size function and runs on the shared IoPool. Fixture records each sample and whether
 * it ran on the reporter's serial queue. The later tests pin down start and stop order: a restart
 * keeps one timer, stop is idempotent, stop waits for a running callback and blocks later ones,
 * and a dropped reporter goes quiet.
 */
#include "core/runtime/stats_reporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// Builds an expected payload in the order rtt, queued, bitrate, fps, dropped, which every row
// below uses.
StatsPayload payload(std::int64_t rtt, std::int64_t queued, std::int64_t bitrate, std::int64_t fps,
                     std::int64_t dropped) {
    StatsPayload p;
    p.rttMS = rtt;
    p.queueBytes = queued;
    p.bitrate = bitrate;
    p.fps = fps;
    p.dropped = dropped;
    return p;
}

TEST(StatsMeter, RatesOverTheWindowRoundedHalfAwayFromZero) {
    struct Row {
        const char* name;
        double start;
        std::int64_t frames;
        std::int64_t frameBytes;
        std::int64_t dropped;
        double now;
        StatsPayload expected;
    };
    // Row one: 30 frames of 50000 bytes over 1 s make 1500000 bytes, times 8 gives 12000000 bits/s
    // at 30 fps. Row two: 15000 bytes in 0.5 s give 240000 bits/s. Rates are 0 when no time
    // elapsed or the clock went back, while drops pass through unchanged.
    const Row rows[] = {
        {"one second of 30 frames", 10, 30, 50000, 0, 11, payload(7, 99, 12000000, 30, 0)},
        {"half a second", 0, 15, 1000, 2, 0.5, payload(7, 99, 240000, 30, 2)},
        {"fps 2.5 rounds up", 0, 1, 0, 0, 0.4, payload(7, 99, 0, 3, 0)},
        {"fps 2.4 rounds down", 0, 12, 0, 0, 5, payload(7, 99, 0, 2, 0)},
        {"bitrate .5 rounds up", 0, 1, 1, 0, 16, payload(7, 99, 1, 0, 0)},
        {"no time elapsed", 3, 5, 100, 1, 3, payload(7, 99, 0, 0, 1)},
        {"clock went back", 3, 5, 100, 0, 2, payload(7, 99, 0, 0, 0)},
        {"empty window", 0, 0, 0, 0, 1, payload(7, 99, 0, 0, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StatsMeter meter(row.start);
        for (std::int64_t i = 0; i < row.frames; ++i) {
            meter.recordFrame(row.frameBytes);
        }
        meter.recordDropped(row.dropped);
        EXPECT_EQ(meter.sample(7, 99, row.now), row.expected);
        // The next window starts empty at `now`.
        EXPECT_EQ(meter.frames, 0);
        EXPECT_EQ(meter.bytes, 0);
        EXPECT_EQ(meter.dropped, 0);
        EXPECT_EQ(meter.windowStart, row.now);
        // A sample one second later sees only the empty window, which shows that no count carried
        // over.
        EXPECT_EQ(meter.sample(7, 99, row.now + 1), payload(7, 99, 0, 0, 0));
    }
}

// A reporter over a hand-driven clock, collecting its samples.
struct Fixture {
    std::atomic<double> clock{100.0};
    std::atomic<std::int64_t> queued{0};
    std::mutex mutex;
    std::vector<StatsPayload> samples;
    std::vector<bool> onQueue;
    // Released once per sample, so the test can wait for each tick with a timeout.
    std::counting_semaphore<1000> arrived{0};
    std::shared_ptr<StatsReporter> reporter;

    explicit Fixture(std::chrono::steady_clock::duration period = 20ms) {
        reporter =
            StatsReporter::create([this] { return clock.load(); }, [this] { return queued.load(); },
                                  IoPool::shared().context(), period);
        // The callback holds the reporter weakly, so the callback does not keep the reporter
        // alive.
        std::weak_ptr<StatsReporter> weak = reporter;
        reporter->setOnSample([this, weak](const StatsPayload& p) {
            auto self = weak.lock();
            {
                std::lock_guard lock(mutex);
                samples.push_back(p);
                // Records whether the callback ran on the reporter's own serial queue; this is
                // false if the reporter is already gone.
                onQueue.push_back(self && self->queue().isCurrent());
            }
            // Released after the lock is dropped, so a woken test thread can read the samples at
            // once.
            arrived.release();
        });
    }
    ~Fixture() { reporter->stop(); }  // waits for a sample in progress that uses this fixture

    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    StatsPayload at(std::size_t i) {
        std::lock_guard lock(mutex);
        return samples.at(i);
    }
};

TEST(StatsReporter, TicksOncePerIntervalWithTheWindowsCounts) {
    Fixture f(std::chrono::seconds(1));  // the real interval
    EXPECT_EQ(f.reporter->queue().label(), "ovane.vaviri.stats");
    f.reporter->start();
    for (int i = 0; i < 30; ++i) {
        f.reporter->recordFrame(50000);
    }
    f.reporter->recordDropped(1);
    f.reporter->recordDropped(2);
    // An RTT of 12.5 ms is expected back as 13, rounded half away from zero like the rates.
    f.reporter->recordRTT(12.5);
    f.queued = 4096;
    // Advancing the clock one second gives 12000000 bits/s and 30 fps from the 30 frames, and the
    // drops 1 and 2 add up to 3.
    f.clock = 101.0;
    ASSERT_TRUE(f.arrived.try_acquire_for(10s));
    EXPECT_EQ(f.at(0), payload(13, 4096, 12000000, 30, 3));
    // The next window starts empty.
    f.clock = 103.0;
    ASSERT_TRUE(f.arrived.try_acquire_for(10s));
    EXPECT_EQ(f.at(1), payload(13, 4096, 0, 0, 0));
    f.reporter->stop();
    std::lock_guard lock(f.mutex);
    // Every recorded sample must have run on the reporter's serial queue.
    for (bool on : f.onQueue) {
        EXPECT_TRUE(on);
    }
}

TEST(StatsReporter, StartAgainRestartsTheWindowAndKeepsOneTimer) {
    Fixture f(100ms);
    f.reporter->recordFrame(1000);  // before start: discarded by the new window
    f.reporter->start();
    f.reporter->recordFrame(1000);
    f.clock = 100.5;
    const auto began = std::chrono::steady_clock::now();
    f.reporter->start();  // new window at 100.5, replaces the timer
    f.reporter->recordFrame(500);
    f.clock = 101.5;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.arrived.try_acquire_for(10s));
    }
    // Timers never fire early: three ticks of one timer take three periods; a second timer
    // would have delivered them sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    // Only the 500-byte frame recorded after the second start counts: 4000 bits over the one
    // second from 100.5 to 101.5, and 1 fps.
    EXPECT_EQ(f.at(0), payload(0, 0, 4000, 1, 0));
    f.reporter->stop();
}

// Stopping before any start and stopping twice must both do nothing; the 100 ms wait spans several
// 20 ms periods, which would show a surviving timer.
TEST(StatsReporter, StopWithoutStartAndTwice) {
    Fixture f;
    f.reporter->stop();
    f.reporter->start();
    f.reporter->stop();
    f.reporter->stop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.count(), 0u);
}

TEST(StatsReporter, NoSampleAfterStopReturns) {
    Fixture f(1ms);
    f.reporter->start();
    // With a 1 ms period, a tick is often pending when stop is called. After stop returns, the
    // count must not grow. The semaphore is then drained so that the next round waits for a fresh
    // sample.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(f.arrived.try_acquire_for(10s));
        f.reporter->stop();
        const auto seen = f.count();
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(f.count(), seen) << "round " << round;
        while (f.arrived.try_acquire()) {
        }
        f.reporter->start();
    }
    f.reporter->stop();
}

// The first callback blocks until it is released. The stopper thread must not return from stop
// while the callback is blocked, and no callback may run after stop returns.
TEST(StatsReporter, StopWaitsForASampleInProgress) {
    std::atomic<double> clock{0};
    auto reporter = StatsReporter::create([&] { return clock.load(); }, [] { return 0; },
                                          IoPool::shared().context(), 1ms);
    std::binary_semaphore entered{0};
    std::binary_semaphore release{0};
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    reporter->setOnSample([&](const StatsPayload&) {
        if (calls++ == 0) {
            inside = true;
            entered.release();
            release.acquire();
            inside = false;
        }
    });
    reporter->start();
    ASSERT_TRUE(entered.try_acquire_for(10s));
    std::atomic<bool> stopped{false};
    bool insideWhenStopped = true;
    std::thread stopper([&] {
        reporter->stop();
        insideWhenStopped = inside.load();
        stopped = true;
    });
    // 50 ms gives stop time to return early if it did not wait for the blocked callback.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load());
    release.release();
    stopper.join();
    EXPECT_FALSE(insideWhenStopped);
    const int after = calls.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), after);
}

// Calling stop from inside the sample callback must not deadlock, and no tick may follow it.
TEST(StatsReporter, StopFromTheSampleHandlerAndReleaseWhileRunning) {
    std::binary_semaphore done{0};
    std::atomic<int> calls{0};
    auto reporter = StatsReporter::create([] { return 0.0; }, [] { return 0; },
                                          IoPool::shared().context(), 1ms);
    std::weak_ptr<StatsReporter> weak = reporter;
    reporter->setOnSample([&, weak](const StatsPayload&) {
        if (calls++ == 0) {
            if (auto self = weak.lock()) {
                self->stop();
            }
            done.release();
        }
    });
    reporter->start();
    ASSERT_TRUE(done.try_acquire_for(10s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);

    // Dropped while its timer runs: the timer holds it weakly and goes quiet.
    reporter->start();
    reporter.reset();
    std::this_thread::sleep_for(20ms);
    // Allows one sample that may race the reset, but no steady stream of samples after the last
    // owner lets go.
    EXPECT_LE(calls.load(), 2);
}

}  // namespace
}  // namespace vazodizovo
