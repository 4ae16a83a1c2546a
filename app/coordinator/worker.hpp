#pragma once
// A thread of the coordinator's own for work that may block (making a runtime, probing the
// capture, completing an enrolment): tasks run one at a time, in order; the thread is joined,
// after the queue has drained, when the worker is destroyed.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/support/task_queue.hpp"

namespace vazodizovo {

// (When a task released the worker's owner, the thread finishes on its own.)
class Worker final : public TaskThread {};

// Calls `tick` every `interval` seconds from a thread of its own, the first time at once, until
// cancelled or destroyed.
class Ticker {
  public:
    Ticker(double interval, std::function<void()> tick);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    void cancel();

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace vazodizovo
