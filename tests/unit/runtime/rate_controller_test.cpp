#include "core/runtime/rate_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

namespace vazodizovo {
namespace {

constexpr double tick = 1.0 / 30;  // the capture's cadence
constexpr std::int64_t ceilingBitrate = 4'000'000;
constexpr int ceilingFPS = 30;

// A link of changing capacity (bytes per second) behind the tunnel's queue, fed by an encoder
// that produces what it is asked for, at the rate it is let through. With `farQueue` the bytes
// do not wait in our queue but further on (a modem's buffer): only the socket's round trip and
// delivery rate show it.
struct FakeLink {
    explicit FakeLink(std::function<double(double)> c, bool far = false,
                      std::function<double(double)> mean = {})
        : capacity(std::move(c)), farQueue(far), meanCapacity(mean ? mean : capacity) {}

    std::function<double(double)> capacity;
    bool farQueue = false;
    // The kernel marks its delivery rate as taken while the sender had too little to send, as
    // it does for a stream of pictures with pauses between them: the controller cannot use it.
    bool appLimited = false;
    // Behind a shaper that lets small bursts through at once, the kernel's samples (one
    // acknowledgement each) read far above the link's rate, marked app-limited or not.
    double kernelRateScale = 1;
    // What a byte's wait is measured against (a bursty link's average).
    std::function<double(double)> meanCapacity;

    RateController controller{ceilingBitrate, ceilingFPS, RateController::Options{}};
    double now = 0;
    double queued = 0;  // ours, or the far one
    std::int64_t sent = 0;
    double lastPicture = -1;
    struct Second {
        double bits = 0;
        double maxWait = 0;
        std::int64_t maxDecided = 0;
    };
    std::vector<Second> seconds;
    // Whether the screen changes at a time; a change not yet sent is sent once the link allows
    // (the pipeline asks the capture for another picture), even on a still screen.
    std::function<bool(double)> changing = [](double) { return true; };
    bool owed = false;
    double lastSentAt = -1;
    RateDecision lastSentWith;

    LinkReading reading() const {
        LinkReading r;
        r.now = now;
        r.sentBytes = sent;
        if (farQueue) {
            SocketFigures s;
            s.minRttMicros = 1000;
            const double c = std::max(1.0, capacity(now));
            s.rttMicros = 1000 + static_cast<std::int64_t>(queued / c * 1e6);
            s.deliveryRate = static_cast<std::int64_t>(c * kernelRateScale);
            s.inFlightBytes = static_cast<std::int64_t>(queued);
            s.appLimited = appLimited;
            r.socket = s;
        } else {
            r.queuedBytes = static_cast<std::int64_t>(queued);
        }
        return r;
    }

    // The wait of a byte queued now, in seconds.
    double wait() const { return queued / std::max(1.0, meanCapacity(now)); }

    void run(double until) {
        while (now < until) {
            queued = std::max(0.0, queued - capacity(now) * tick);
            auto r = reading();
            controller.observe(r);
            const auto d = controller.decision();
            const auto second = static_cast<std::size_t>(now);
            if (seconds.size() <= second) {
                seconds.resize(second + 1);
            }
            seconds[second].maxDecided = std::max(seconds[second].maxDecided, d.bitrate);
            owed = owed || changing(now);
            const bool due = lastPicture < 0 || now - lastPicture >= 0.98 / d.fps;
            if (owed && due && controller.admit(r)) {
                owed = false;
                lastPicture = now;
                lastSentAt = now;
                lastSentWith = d;
                const double bytes = double(d.bitrate) / 8.0 / d.fps;
                queued += bytes;
                sent += static_cast<std::int64_t>(bytes);
                seconds[second].bits += bytes * 8;
            }
            seconds[second].maxWait = std::max(seconds[second].maxWait, wait());
            now += tick;
        }
    }

    // Bits sent per second over [from, to).
    std::vector<double> rates(int from, int to) const {
        std::vector<double> out;
        for (int s = from; s < to; ++s) {
            out.push_back(seconds.at(std::size_t(s)).bits);
        }
        return out;
    }
    double worstWait(int from, int to) const {
        double worst = 0;
        for (int s = from; s < to; ++s) {
            worst = std::max(worst, seconds.at(std::size_t(s)).maxWait);
        }
        return worst;
    }
    std::int64_t highestDecision() const {
        std::int64_t top = 0;
        for (const auto& s : seconds) {
            top = std::max(top, s.maxDecided);
        }
        return top;
    }
};

double mean(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

std::function<double(double)> steps(std::vector<std::pair<double, double>> fromBitsPerSecond) {
    return [fromBitsPerSecond](double t) {
        double rate = 0;
        for (const auto& [from, bits] : fromBitsPerSecond) {
            if (t >= from) {
                rate = bits / 8.0;
            }
        }
        return rate;
    };
}

// Converged means: within 3 s of a change the stream fits the link (pictures wait less than
// 0.25 s), and from then on, on a link that does not change, the bit rate sent each second
// stays within 15% of its mean, which uses at least 60% of the link.
TEST(RateController, FitsAConstantLinkAndHalvingIt) {
    struct Row {
        const char* name;
        bool farQueue;
        bool appLimited;
        double kernelRateScale;
    };
    for (const Row& row :
         {Row{"our queue", false, false, 1}, Row{"a queue further on", true, false, 1},
          Row{"a queue further on, the kernel's rate app-limited", true, true, 1},
          Row{"a queue further on, the kernel's rate bursts", true, false, 300}}) {
        SCOPED_TRACE(row.name);
        FakeLink link{steps({{0, 3'000'000}, {20, 1'500'000}}), row.farQueue};
        link.appLimited = row.appLimited;
        link.kernelRateScale = row.kernelRateScale;
        link.run(40);
        for (auto [from, capacity] : {std::pair{3, 3e6}, std::pair{23, 1.5e6}}) {
            SCOPED_TRACE(from);
            EXPECT_LT(link.worstWait(from, from + 17), 0.25);
            const auto rates = link.rates(from, from + 17);
            const double m = mean(rates);
            EXPECT_GE(m, 0.6 * capacity);
            EXPECT_LE(m, capacity);
            for (double r : rates) {
                EXPECT_NEAR(r, m, 0.15 * m);
            }
        }
        EXPECT_LE(link.highestDecision(), ceilingBitrate);
    }
}

TEST(RateController, BackToTheCeilingWithin4SecondsOnceTheCapIsLifted) {
    FakeLink link{steps({{0, 500'000}, {15, 100'000'000}})};
    link.run(15);
    EXPECT_LT(link.worstWait(3, 15), 0.4);
    EXPECT_LT(link.controller.decision().bitrate, ceilingBitrate);
    // Within four seconds of the lift the decision is the ceiling again, at the full rate
    // (the picture's own trip and the encoder's reaction come on top, within five).
    link.run(19);
    EXPECT_EQ(link.controller.decision().bitrate, ceilingBitrate);
    EXPECT_EQ(link.controller.decision().fps, ceilingFPS);
    EXPECT_EQ(link.controller.decision().bufferBits, ceilingBitrate);  // one second again
    EXPECT_LE(link.highestDecision(), ceilingBitrate);
}

TEST(RateController, ACapLandingOnAFullRateStreamIsFittedWithinASecond) {
    // The stream runs at the ceiling on a free link, then the link falls to an eighth of it.
    // What drained before says nothing of the link now: the bytes that keep leaving do.
    for (bool far : {false, true}) {
        SCOPED_TRACE(far ? "a queue further on" : "our queue");
        FakeLink link{steps({{0, 100'000'000}, {10, 500'000}}), far};
        link.run(20);
        EXPECT_LT(link.worstWait(11, 20), 0.4);
        EXPECT_GE(mean(link.rates(14, 20)), 0.6 * 500'000);
    }
}

TEST(RateController, ABurstyLinkIsUsedWithoutLongWaits) {
    // 100 ms at 4 Mbit/s, then 100 ms of nothing: 2 Mbit/s on average.
    FakeLink link{[](double t) { return std::fmod(t, 0.2) < 0.1 ? 500'000.0 : 0.0; }, false,
                  [](double) { return 250'000.0; }};
    link.run(30);
    EXPECT_LT(link.worstWait(5, 30), 0.4);
    EXPECT_GE(mean(link.rates(5, 30)), 0.5 * 2e6);
    EXPECT_LE(link.highestDecision(), ceilingBitrate);
}

TEST(RateController, ADeadLinkGetsNoPicturesAndTheStreamComesBack) {
    // Back at the rate it had, or at a quarter of it: a stall says nothing of the rate after.
    for (double back : {2e6, 0.5e6}) {
        SCOPED_TRACE(back);
        FakeLink link{steps({{0, 2'000'000}, {10, 0}, {20, back}})};
        link.run(20);
        // Dead: at most what was already on its way waits; nothing more is encoded for it.
        EXPECT_LE(mean(link.rates(12, 20)), 1.0);
        // Back: within 5 s pictures flow again at a rate the link carries, waiting little.
        link.run(35);
        EXPECT_GE(mean(link.rates(25, 35)), 0.6 * back);
        EXPECT_LE(mean(link.rates(25, 35)), back);
        EXPECT_LT(link.worstWait(25, 35), 0.25);
    }
}

TEST(RateController, AfterAStallTheLastChangeOfAStillScreenGoesAtTheLinksRate) {
    // The far end stops reading for 3 s while the screen changes, then reads again at the rate
    // it had; the screen stops changing 100 ms later. Its last change must go once the link
    // drained, at the rate the link carries, not at a floor that a still screen never raises.
    FakeLink link{steps({{0, 2'000'000}, {10, 0}, {13, 2'000'000}})};
    link.changing = [](double t) { return t < 13.1; };
    link.run(13);
    EXPECT_LE(mean(link.rates(11, 13)), 1.0);  // nothing encoded for a link that takes nothing
    link.run(20);
    EXPECT_GE(link.lastSentAt, 13.05);
    EXPECT_LT(link.lastSentAt, 14.0);
    EXPECT_GE(link.lastSentWith.bitrate, 1'000'000);
    EXPECT_GE(link.lastSentWith.fps, 10);
    EXPECT_LT(link.worstWait(14, 20), 0.25);
}

TEST(RateController, TheFirstLargePictureOnALinkNotYetSeenFullIsNoQueue) {
    // A raised ceiling's first pictures: what drained so far is what little was sent, a bound
    // and not the link's rate; the kernel's own estimate is marked limited by the sender.
    RateController c(40'000'000, 30, RateController::Options{});
    LinkReading r;
    r.socket = SocketFigures{};
    r.socket->appLimited = true;
    r.socket->deliveryRate = 2'000'000'000;
    for (int i = 0; i < 8; ++i) {
        r.now = i * tick;
        r.sentBytes = 1'000 + 100 * i;
        c.observe(r);
    }
    r.now = 9 * tick;
    r.sentBytes = 2'000 + 37'000;
    r.socket->unsentBytes = 36'000;
    r.socket->inFlightBytes = 39'000;
    c.observe(r);
    EXPECT_TRUE(c.admit(r));
    EXPECT_EQ(c.decision().bitrate, 40'000'000);
}

TEST(RateController, AFastLinkIsNotHeldDownByWhatIsInFlight) {
    // Loopback under load: a segment is always in flight and the round trip is a millisecond
    // over its smallest. A still screen first (little drains), then a large key frame waits
    // unsent for a moment (turned away at the rate assumed), then the screen changes at the
    // ceiling. What little drained of a still screen is no measure of the link: the frame costs
    // at most half the rate, which comes back.
    RateController c(40'000'000, 30, RateController::Options{});
    LinkReading r;
    r.socket = SocketFigures{};
    r.socket->minRttMicros = 15;
    r.socket->rttMicros = 1'000;
    r.socket->inFlightBytes = 64'000;
    std::int64_t lowest = c.decision().bitrate;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        r.now = i * tick;
        r.socket->unsentBytes = i == 30 ? 600'000 : 0;
        c.observe(r);
        lowest = std::min(lowest, c.decision().bitrate);
        if (!c.admit(r)) {
            ++refused;
        } else {
            r.sentBytes += i < 30 ? 2'000 : c.decision().bitrate / 8 / c.decision().fps;
        }
    }
    EXPECT_GE(lowest, 20'000'000);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(c.decision().bitrate, 40'000'000);
}

TEST(RateController, NeverAboveTheCeilingsTheViewerSet) {
    RateController::Options options;
    RateController c(ceilingBitrate, ceilingFPS, options);
    EXPECT_EQ(c.decision(), (RateDecision{ceilingBitrate, ceilingBitrate, ceilingFPS}));
    // A lower ceiling applies at once, a higher one is reached step by step on a free link.
    c.setCeilings(1'000'000, 10);
    EXPECT_EQ(c.decision(), (RateDecision{1'000'000, 1'000'000, 10}));
    c.setCeilings(8'000'000, 60);
    EXPECT_EQ(c.decision().bitrate, 8'000'000);  // nothing constrains it yet
    EXPECT_EQ(c.decision().fps, 60);

    // On a link faster than the ceiling, the decision never passes it.
    FakeLink link{steps({{0, 50'000'000}})};
    link.run(20);
    EXPECT_EQ(link.highestDecision(), ceilingBitrate);
    EXPECT_EQ(link.controller.decision().fps, ceilingFPS);
}

TEST(RateController, PicturesWaitingTooLongAreNotEncoded) {
    RateController c(ceilingBitrate, ceilingFPS, RateController::Options{});
    LinkReading r;
    r.queuedBytes = 0;
    EXPECT_TRUE(c.admit(r));
    // At the assumed 4 Mbit/s, 50 000 bytes wait 100 ms: the limit.
    r.queuedBytes = 50'000;
    EXPECT_TRUE(c.admit(r));
    r.queuedBytes = 50'001;
    EXPECT_FALSE(c.admit(r));
    // Bytes sent but not yet acknowledged wait further on (a modem's queue) as far as the round
    // trip exceeds its smallest (here 148 of 150 ms), less half a picture on its way (16 667
    // bytes at 4 Mbit/s and 30 a second): 100 ms of queue at the assumed rate is
    // 50 000 + 8 333 bytes held, 59 122 in flight.
    r.queuedBytes = 0;
    r.socket = SocketFigures{};
    r.socket->minRttMicros = 2'000;
    r.socket->rttMicros = 150'000;
    r.socket->inFlightBytes = 59'100;
    EXPECT_TRUE(c.admit(r));
    r.socket->inFlightBytes = 59'200;
    EXPECT_FALSE(c.admit(r));
    // The same bytes on a link whose round trip shows no queue are a burst on its way.
    r.socket->rttMicros = 3'000;
    EXPECT_TRUE(c.admit(r));
    // A queue the round trip shows lasts no longer than the bytes in flight say.
    r.socket->rttMicros = 40'000;
    r.socket->inFlightBytes = 500'000;
    EXPECT_TRUE(c.admit(r));
    r.socket->rttMicros = 150'000;
    EXPECT_FALSE(c.admit(r));
    // A round trip that stayed high once nothing is in flight is no queue.
    r.socket->inFlightBytes = 0;
    r.socket->rttMicros = 900'000;
    EXPECT_TRUE(c.admit(r));
    // So do the bytes the socket holds unsent.
    r.socket->unsentBytes = 50'001;
    EXPECT_FALSE(c.admit(r));
}

}  // namespace
}  // namespace vazodizovo
