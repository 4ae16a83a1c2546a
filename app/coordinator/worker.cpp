/*
 * Ticker calls its callback on a thread of its own, on a fixed schedule; cancel(), also run by the
 * destructor, sets the shared flag under the mutex and then wakes the waiting thread so it can
 * leave its loop.
 */
#include "app/coordinator/worker.hpp"

#include <chrono>

namespace vazodizovo {

Ticker::Ticker(double interval, std::function<void()> tick)
    : thread_([state = state_, interval, tick = std::move(tick)] {
          const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(interval));
          auto next = std::chrono::steady_clock::now();
          std::unique_lock lock(state->mutex);
          while (!state->cancelled) {
              // The lock is released during tick() so that cancel() never waits for a running
              // callback.
              lock.unlock();
              tick();
              lock.lock();
              next += period;
              state->wake.wait_until(lock, next, [&] { return state->cancelled; });
          }
      }) {}

Ticker::~Ticker() {
    cancel();
}

void Ticker::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->wake.notify_all();
    joinOrDetach(thread_);
}

}  // namespace vazodizovo
