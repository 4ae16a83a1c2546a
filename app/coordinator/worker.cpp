#include "app/coordinator/worker.hpp"

#include <chrono>

namespace vazodizovo {

Worker::Worker() : thread_([this] { run(); }) {}

Worker::~Worker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Worker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void Worker::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

Ticker::Ticker(double interval, std::function<void()> tick)
    : thread_([this, interval, tick = std::move(tick)] {
          const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(interval));
          auto next = std::chrono::steady_clock::now();
          std::unique_lock lock(mutex_);
          while (!cancelled_) {
              lock.unlock();
              tick();
              lock.lock();
              next += period;
              wake_.wait_until(lock, next, [this] { return cancelled_; });
          }
      }) {}

Ticker::~Ticker() {
    cancel();
}

void Ticker::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

}  // namespace vazodizovo
