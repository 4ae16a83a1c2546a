#pragma once
// The timer behind keep-alive pings, an interface so that tests can drive it by hand.
#include <functional>
#include <memory>
#include <mutex>

#include "core/support/serial_queue.hpp"

namespace vazodizovo {

class KeepAliveClock {
  public:
    virtual ~KeepAliveClock() = default;
    // Calls handler on queue every interval seconds, the first time one interval from now, until
    // cancelled; a new schedule replaces the previous one.
    virtual void schedule(double interval, const SerialQueue& queue,
                          std::function<void()> handler) = 0;
    // Stops the current schedule; nothing happens when none runs.
    virtual void cancel() = 0;
};

class SystemKeepAliveClock final : public KeepAliveClock {
  public:
    SystemKeepAliveClock() = default;
    ~SystemKeepAliveClock() override;
    void schedule(double interval, const SerialQueue& queue,
                  std::function<void()> handler) override;
    void cancel() override;

    struct Repeating;

  private:
    std::mutex lock_;
    std::shared_ptr<Repeating> timer_;
};

}  // namespace vazodizovo
