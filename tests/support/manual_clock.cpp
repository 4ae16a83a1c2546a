/*
 * Stands in for the keep-alive timer: schedule() keeps one handler and its queue and logs each
 * interval, cancel() clears both and counts, and tick() posts the kept handler whenever the test
 * calls it. One mutex guards all state, so the tunnel's threads and the test can call in at once.
 */
#include "tests/support/manual_clock.hpp"

namespace vazodizovo::testing {

void ManualKeepAliveClock::schedule(double interval, const SerialQueue& queue,
                                    std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    queue_ = &queue;
    handler_ = std::move(handler);
    intervals_.push_back(interval);
}

void ManualKeepAliveClock::cancel() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    queue_ = nullptr;
    ++cancels_;
}

// The handler is copied under the lock and posted outside it; it stays kept, so every tick posts
// it again until cancel().
bool ManualKeepAliveClock::tick() {
    std::function<void()> handler;
    const SerialQueue* queue;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
        queue = queue_;
    }
    if (!handler || !queue) {
        return false;
    }
    queue->post(std::move(handler));
    return true;
}

bool ManualKeepAliveClock::isScheduled() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
}

std::vector<double> ManualKeepAliveClock::scheduledIntervals() const {
    std::lock_guard lock(mutex_);
    return intervals_;
}

int ManualKeepAliveClock::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

}  // namespace vazodizovo::testing
