/*
 * Tests the tunnel keep-alive: the interval clamp, the pings sent on each clock tick and the pongs
 * that answer them, replies to the peer's pings, pruning of unanswered pings, and the system
 * clock's repeat and cancel. KeepAliveTest builds on TunnelTest with a manual clock driven by tick
 * and an injected wall clock, so round-trip times come out exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

#include "core/tunnel/keep_alive_clock.hpp"
#include "tests/unit/tunnel/tunnel_fixture.hpp"

namespace vazodizovo::testing {
namespace {

TEST(KeepAliveInterval, IsCappedAtFifteenSeconds) {
    // Zero, negative and NaN intervals fall back to 15, larger ones are capped at 15, and anything
    // in between is kept: 0.5 stays 0.5.
    const std::pair<double, double> cases[] = {{30, 15}, {5, 5},    {15, 15},  {0, 15},
                                               {-1, 15}, {NAN, 15}, {0.5, 0.5}};
    for (auto [asked, used] : cases) {
        EXPECT_EQ(clampedKeepAliveInterval(asked), used) << asked;
    }
}

class KeepAliveTest : public TunnelTest {
  public:
    void SetUp() override {
        make();
        // Round trips are measured against wall, which the test moves by hand.
        tunnel->setWallClock([this] { return wall.load(); });
        started();
    }
    std::atomic<std::chrono::system_clock::time_point> wall{std::chrono::system_clock::now()};
};

TEST_F(KeepAliveTest, PingsNumberEchoesAndPongsGiveTheRoundTrip) {
    for (int i = 0; i < 3; ++i) {
        // Each manual tick sends one ping numbered from the tunnel's echo counter, starting at 1.
        ASSERT_TRUE(clock->tick());
    }
    // Four frames in all: index 0 holds the frame sent before the ticks, and indexes 1 to 3 hold
    // the pings.
    ASSERT_TRUE(link()->waitForSent(4));
    EXPECT_EQ(tunnel->snapshot().pendingPingEchoes, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(tunnel->snapshot().nextEcho, 4u);
    auto frames = link()->sentFrames();
    for (std::uint64_t e = 1; e <= 3; ++e) {
        EXPECT_EQ(frames[e], Heartbeat::ping(e));
    }

    // Moving the wall clock 40 ms between ping and pong makes the reported rtt exactly 40 ms.
    wall = wall.load() + 40ms;
    ASSERT_TRUE(link()->deliverFrame(Heartbeat::pong(2)));
    ASSERT_TRUE(link()->deliverFrame(Heartbeat::pong(2)));   // already answered
    ASSERT_TRUE(link()->deliverFrame(Heartbeat::pong(99)));  // never sent
    auto rtt = recorder().waitForKind("rtt");
    ASSERT_TRUE(rtt);
    EXPECT_NEAR(rtt->number, 40.0, 0.001);
    // The repeated echo and the unknown echo produce no event, so only one rtt is recorded, and
    // only echo 2 leaves the pending list.
    EXPECT_EQ(recorder().settle().size(), 1u);
    EXPECT_EQ(tunnel->snapshot().pendingPingEchoes, (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(KeepAliveTest, ThePeersPingIsAnsweredAndAShortOneIgnored) {
    ASSERT_TRUE(link()->deliverFrame(Heartbeat::ping(5)));
    ASSERT_TRUE(link()->waitForSent(2));
    // The exact bytes of the reply to ping 5, which is the second frame sent.
    const Bytes expected = {0x4F, 0x01, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(link()->sent()[1], expected);

    // A ping with a 7-byte payload is ignored: no reply and no event, while the link keeps
    // receiving and the tunnel stays open.
    ASSERT_TRUE(link()->deliverFrame(Frame(MsgType::ping, 0, Bytes(7, 1))));
    EXPECT_TRUE(link()->receiveArmed());
    EXPECT_TRUE(recorder().settle().empty());
    EXPECT_EQ(link()->sent().size(), 2u);
    EXPECT_NE(tunnel->state(), VaviriTunnel::State::closed);
}

TEST_F(KeepAliveTest, OldUnansweredPingsArePrunedBeyondSixtyFour) {
    const auto start = wall.load();
    // 60 ticks plus the first frame make 61 sent frames, with echoes 1 to 60 pending.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(clock->tick());
    }
    ASSERT_TRUE(link()->waitForSent(61));
    // 121 s later, every pending ping is older than the 120 s limit.
    wall = start + 121s;
    // Echoes 61 to 64 bring the list to 64 entries. Adding 65 goes past that and triggers the
    // pruning, which removes 1 to 60.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(clock->tick());
    }
    ASSERT_TRUE(link()->waitForSent(66));
    // The 65th insertion pruned every entry older than 120 s.
    EXPECT_EQ(tunnel->snapshot().pendingPingEchoes,
              (std::vector<std::uint64_t>{61, 62, 63, 64, 65}));
    EXPECT_EQ(tunnel->snapshot().nextEcho, 66u);
}

TEST_F(KeepAliveTest, TheClockStopsWhenTheTunnelCloses) {
    EXPECT_TRUE(clock->isScheduled());
    // Closing the tunnel unschedules its keep-alive clock.
    tunnel->close();
    EXPECT_FALSE(clock->isScheduled());
}

TEST(SystemKeepAliveClock, RepeatsUntilReplacedOrCancelled) {
    SerialQueue queue("test.keepalive");
    SystemKeepAliveClock clock;
    std::atomic<int> first{0}, second{0};
    std::promise<void> threeTicks;
    std::atomic<bool> onQueue{true};
    // The interval is in seconds, so 0.005 is 5 ms. onQueue records whether every tick ran on
    // queue.
    clock.schedule(0.005, queue, [&] {
        onQueue = onQueue && queue.isCurrent();
        if (++first == 3) {
            threeTicks.set_value();
        }
    });
    ASSERT_EQ(threeTicks.get_future().wait_for(5s), std::future_status::ready);
    // Replacing stops the first schedule.
    clock.schedule(0.005, queue, [&] { ++second; });
    std::this_thread::sleep_for(20ms);  // let a tick already queued run out
    int firstAfter = first;
    std::this_thread::sleep_for(60ms);
    // first no longer grows once the replacement is in place.
    EXPECT_EQ(first.load(), firstAfter);
    EXPECT_GT(second.load(), 0);
    EXPECT_TRUE(onQueue);
    // After cancel and one tick's grace, second stops growing too.
    clock.cancel();
    std::this_thread::sleep_for(20ms);
    int secondAfter = second;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(second.load(), secondAfter);
    clock.cancel();  // nothing running: no effect
}

}  // namespace
}  // namespace vazodizovo::testing
