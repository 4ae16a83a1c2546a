#pragma once
// A thread of the coordinator's own for work that may block (making a runtime, probing the
// capture, completing an enrolment): tasks run one at a time, in order; the thread is joined,
// after the queue has drained, when the worker is destroyed.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vazodizovo {

class Worker {
  public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> task);

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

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
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace vazodizovo
