#pragma once
// A KeepAliveClock that ticks only when the test says so.
#include <functional>
#include <mutex>
#include <vector>

#include "core/tunnel/keep_alive_clock.hpp"

namespace vazodizovo::testing {

class ManualKeepAliveClock : public KeepAliveClock {
  public:
    void schedule(double interval, const SerialQueue& queue,
                  std::function<void()> handler) override;
    void cancel() override;

    // Runs the current handler once on its queue; false when nothing is scheduled.
    bool tick();
    bool isScheduled() const;
    std::vector<double> scheduledIntervals() const;
    int cancelCount() const;

  private:
    mutable std::mutex mutex_;
    const SerialQueue* queue_ = nullptr;
    std::function<void()> handler_;
    std::vector<double> intervals_;
    int cancels_ = 0;
};

}  // namespace vazodizovo::testing
