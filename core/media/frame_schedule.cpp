/*
 * The interval is whole microseconds and a maxFPS of 0 or less counts as 1; 30 gives 33333 µs, and
 * its 99% floor is 32999 µs.
 */
#include "core/media/frame_schedule.hpp"

namespace vazodizovo {

FrameSchedule::FrameSchedule(int maxFPS, TimePoint start)
    : interval_(1'000'000 / std::max(1, maxFPS)), due_(start), retryAt_(start) {}

void FrameSchedule::delivered(TimePoint taken) {
    due_ = std::max(due_ + interval_, taken + interval_ * 99 / 100);
}

void FrameSchedule::skipped(TimePoint now) {
    due_ = now + interval_;
}

void FrameSchedule::retryAfter(TimePoint now, Clock::duration wait) {
    retryAt_ = now + wait;
}

}  // namespace vazodizovo
