#pragma once
// When a capture may take its next picture. The capture keeps its cadence: the next picture is
// due one interval after the last one was due, not after the wake-up that took it (wake-ups
// always come a little late, and 30 pictures per second became 28 or 29), but never sooner than
// 99% of an interval after the last one's time stamp, so that the frame-rate limit downstream
// (2% tolerance, on those stamps) lets it through. Times are given by the caller.
#include <algorithm>
#include <chrono>

namespace vazodizovo {

class FrameSchedule {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // At most `maxFPS` pictures per second (at least 1); the first is due at `start`.
    FrameSchedule(int maxFPS, TimePoint start);

    std::chrono::microseconds interval() const noexcept { return interval_; }
    // When the next picture may be taken.
    TimePoint due() const noexcept { return std::max(due_, retryAt_); }
    bool isDue(TimePoint now) const noexcept { return now >= due(); }

    // A picture stamped `taken` was delivered.
    void delivered(TimePoint taken);
    // Nothing came of this turn (a failed grab, a screen found unchanged): the next try waits
    // a whole interval from `now`.
    void skipped(TimePoint now);
    // Every picture is still held downstream: try again `wait` after `now`. The retry does not
    // move the cadence: once the picture goes out, the next is due as after any other.
    void retryAfter(TimePoint now, Clock::duration wait);

  private:
    std::chrono::microseconds interval_;
    TimePoint due_;
    TimePoint retryAt_;
};

}  // namespace vazodizovo
