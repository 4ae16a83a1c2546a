/*
 * Runs one delayed handler at a time on its own serial queue. A new schedule swaps its task into
 * timer_ under the lock, then cancels the task it displaced after releasing the lock.
 */
#include "core/tunnel/retry_scheduler.hpp"

#include <chrono>
#include <cmath>

namespace vazodizovo {

SystemRetryScheduler::SystemRetryScheduler() : queue_(queueLabel) {}

SystemRetryScheduler::~SystemRetryScheduler() {
    cancel();
}

void SystemRetryScheduler::schedule(double after, std::function<void()> handler) {
    // Negative, NaN or infinite delays become 0, so the handler runs as soon as the queue allows.
    if (!(after >= 0) || !std::isfinite(after)) {
        after = 0;
    }
    auto task = queue_.after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(after)),
                             std::move(handler));
    DelayedTask previous;
    {
        std::lock_guard lock(lock_);
        previous = std::exchange(timer_, task);
    }
    previous.cancel();
}

void SystemRetryScheduler::cancel() {
    DelayedTask current;
    {
        std::lock_guard lock(lock_);
        current = std::exchange(timer_, DelayedTask());
    }
    current.cancel();
}

}  // namespace vazodizovo
