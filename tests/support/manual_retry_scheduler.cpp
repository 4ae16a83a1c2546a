/*
 * Stands in for the retry timer: schedule() keeps only the latest handler and logs each delay,
 * cancel() drops it and counts, and fire() runs it on the test's thread.
 */
#include "tests/support/manual_retry_scheduler.hpp"

#include <utility>

namespace vazodizovo::testing {

void ManualRetryScheduler::schedule(double after, std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(handler);
    delays_.push_back(after);
}

void ManualRetryScheduler::cancel() {
    std::lock_guard lock(mutex_);
    pending_ = nullptr;
    ++cancels_;
}

bool ManualRetryScheduler::fire() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock and run after it, so the handler may call schedule() again
        // without blocking on this mutex.
        handler = std::exchange(pending_, nullptr);
    }
    if (!handler) {
        return false;
    }
    handler();
    return true;
}

bool ManualRetryScheduler::isPending() const {
    std::lock_guard lock(mutex_);
    return pending_ != nullptr;
}

std::vector<double> ManualRetryScheduler::delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

int ManualRetryScheduler::cancelCount() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

}  // namespace vazodizovo::testing
