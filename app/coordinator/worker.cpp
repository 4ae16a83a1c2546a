#include "app/coordinator/worker.hpp"

#include <chrono>

namespace vazodizovo {
namespace {

// Joins, unless called from that very thread (its owner was released by its own work): then
// the thread finishes on its own, keeping the shared state alive.
void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

Worker::Worker() : thread_([state = state_] { run(state); }) {}

Worker::~Worker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    joinOrDetach(thread_);
}

void Worker::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void Worker::run(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) {
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}

Ticker::Ticker(double interval, std::function<void()> tick)
    : thread_([state = state_, interval, tick = std::move(tick)] {
          const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(interval));
          auto next = std::chrono::steady_clock::now();
          std::unique_lock lock(state->mutex);
          while (!state->cancelled) {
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
