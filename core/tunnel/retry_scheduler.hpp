#pragma once
// The one-shot timer of reconnections, an interface so that tests can fire it by hand.
#include <functional>
#include <mutex>

#include "core/support/serial_queue.hpp"

namespace vazodizovo {

class RetryScheduler {
  public:
    virtual ~RetryScheduler() = default;
    // Calls handler once, after that many seconds; a new schedule replaces the pending one.
    virtual void schedule(double after, std::function<void()> handler) = 0;
    // Drops the pending schedule, if any.
    virtual void cancel() = 0;
};

class SystemRetryScheduler final : public RetryScheduler {
  public:
    static constexpr const char* queueLabel = "ovane.vaviri.tunnel.retry";

    SystemRetryScheduler();
    ~SystemRetryScheduler() override;
    void schedule(double after, std::function<void()> handler) override;
    void cancel() override;

  private:
    SerialQueue queue_;
    std::mutex lock_;
    DelayedTask timer_;
};

}  // namespace vazodizovo
