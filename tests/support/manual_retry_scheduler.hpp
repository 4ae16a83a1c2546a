#pragma once
// A RetryScheduler that fires only when the test says so.
#include <functional>
#include <mutex>
#include <vector>

#include "core/tunnel/retry_scheduler.hpp"

namespace vazodizovo::testing {

class ManualRetryScheduler : public RetryScheduler {
  public:
    void schedule(double after, std::function<void()> handler) override;
    void cancel() override;

    // Runs the pending handler on the calling thread (it is then no longer pending); false when
    // nothing is pending.
    bool fire();
    bool isPending() const;
    // Every delay asked for, in order.
    std::vector<double> delays() const;
    int cancelCount() const;

  private:
    mutable std::mutex mutex_;
    std::function<void()> pending_;
    std::vector<double> delays_;
    int cancels_ = 0;
};

}  // namespace vazodizovo::testing
