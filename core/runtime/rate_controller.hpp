#pragma once
// Fits the video to what the relay link carries. A picture must not wait long before it leaves
// the machine: the controller watches the bytes waiting in the tunnel and in the socket, the
// rate at which they drain and the queueing seen in the socket's round trip, and lowers the
// encoder's bit rate and VBV window first, then the picture rate; it raises them step by step
// once the link drains, never above the viewer's ceilings. Pictures that would only wait are
// turned away before encoding.
//
// Not thread-safe by itself: its owner calls it under its own lock, with its own clock.
#include <cstdint>
#include <deque>
#include <optional>

#include "core/tunnel/socket_figures.hpp"

namespace vazodizovo {

// One look at the link, taken just before a picture would be encoded.
struct LinkReading {
    double now = 0;                // seconds, the owner's monotonic clock
    std::int64_t queuedBytes = 0;  // accepted by the tunnel, not yet written to the socket
    std::int64_t sentBytes = 0;    // every video byte handed to the tunnel so far
    std::optional<SocketFigures> socket;
};

// What the encoder and the decimator get.
struct RateDecision {
    std::int64_t bitrate = 0;     // bits per second
    std::int64_t bufferBits = 0;  // the VBV window
    int fps = 0;                  // pictures per second let through
    bool constrained = false;     // below the ceiling: fewer pictures, further apart
    friend bool operator==(const RateDecision&, const RateDecision&) = default;
};

class RateController {
  public:
    struct Options {
        double targetDelay = 0.100;      // seconds a picture may wait before leaving
        double interval = 0.200;         // seconds between two decisions
        double window = 0.600;           // seconds over which the drain rate is measured
        double probeFactor = 1.04;       // the same, near where the link last filled up
        double increaseFactor = 1.15;    // per decision while the link drains
        double climbFactor = 1.3;        // the same, well past where the link last filled up
        double backoffFactor = 0.85;     // of the measured rate, when the link is over-used
        double holdAfterDecrease = 0.6;  // seconds before raising again
        std::int64_t minBitrate = 100000;
        int minFPS = 2;
        double bitsPerPixel = 0.04;  // per picture: below this, fewer pictures
        double slowBufferSeconds = 0.25;
        std::int64_t pixels = 1920 * 1080;
    };

    RateController(std::int64_t ceilingBitrate, int ceilingFPS, Options options);

    // SET_QUALITY: new ceilings; the current decision never exceeds them.
    void setCeilings(std::int64_t bitrate, int fps);
    // Feeds a reading; returns the decision when it changed.
    std::optional<RateDecision> observe(const LinkReading& reading);
    // Whether a picture should be encoded now: false while what is already waiting would hold
    // it back longer than the target delay (which the next decision takes as over-use).
    bool admit(const LinkReading& reading);

    RateDecision decision() const noexcept { return decision_; }
    // Bytes per second the link is believed to carry (0 until measured).
    double capacity() const noexcept { return capacity_; }
    // The wait a picture would have now, in seconds.
    double waitSeconds(const LinkReading& reading) const;
    std::int64_t ceilingBitrate() const noexcept { return ceilingBitrate_; }
    int ceilingFPS() const noexcept { return ceilingFPS_; }

  private:
    struct Point {
        double now;
        std::int64_t delivered;  // bytes that left the machine so far
        std::int64_t waiting;    // bytes still waiting on it
        std::int64_t sent;
    };
    static std::int64_t waitingBytes(const LinkReading& reading);
    // Sent, not acknowledged, beyond what the path itself holds: in a modem's or a shaper's
    // queue, as the round trip shows it.
    static std::int64_t heldFurtherOn(const LinkReading& reading);
    // Bytes per second the link is believed to carry.
    double believedRate() const;
    void decide(const LinkReading& reading);
    // The oldest reading of the last interval (at least half of it ago) when more than
    // `threshold` bytes waited at every reading since; else none.
    const Point* waitedSince(double threshold) const;
    // Whether bytes waited over the last interval and none of them left.
    bool stalled() const;
    // Bytes per second that left over the last interval when bytes waited throughout it, else
    // infinity.
    double recentDrain() const;
    // Fewer bytes waiting than this is no full link.
    double busyBytes() const;
    RateDecision shape(std::int64_t bitrate, bool constrained) const;

    Options options_;
    std::int64_t ceilingBitrate_;
    int ceilingFPS_;
    std::int64_t target_;
    bool constrained_ = false;
    double capacity_ = 0;    // bytes per second
    bool measured_ = false;  // capacity_ was measured on a full link, not only bounded
    std::deque<Point> history_;
    std::int64_t lastDelivered_ = 0;
    std::optional<double> lastDecision_;
    std::optional<double> lastDecrease_;
    double congestedAt_ = 0;
    bool refused_ = false;  // bits per second the link carried when it last filled up
    RateDecision decision_;
};

}  // namespace vazodizovo
