#pragma once
// How a tunnel reconnects after a dropped link: whether a cause is worth another attempt (a
// policy its owner gives, which knows what the causes mean) and how long to wait before each.
#include <functional>
#include <memory>
#include <string_view>

#include "core/support/error.hpp"
#include "core/tunnel/retry_scheduler.hpp"

namespace vazodizovo {

enum class CloseIntent { deliberate, interrupted };

std::string_view rawValue(CloseIntent intent) noexcept;

// Deliberate ends close for good; interrupted links may be retried. Called with the cause of a
// link failure, on whichever thread noticed it: it must not block.
using RetryPolicy = std::function<CloseIntent(const ErrorPtr& cause)>;

struct Backoff {
    double initial = 1.0;   // seconds before the first reconnection
    double maximum = 60.0;  // cap of the exponential part
    double multiplier = 2.0;
    std::function<double(double)> jitter = halfJitter;

    // Uniform between half the delay and the delay; a negative delay is a programming error
    // (std::invalid_argument).
    static double halfJitter(double delay);
    static double noJitter(double delay) { return delay; }

    // initial for attempt <= 0, else min(initial * multiplier^(attempt - 1), maximum).
    double nominalDelay(int attempt) const;
    double delay(int attempt) const;
};

// Without a scheduler a dropped link always closes the tunnel; with one, each failure the policy
// calls interrupted is retried after the back-off's delay (a scheduler needs a policy).
struct RetryPlan {
    std::shared_ptr<RetryScheduler> scheduler;
    Backoff backoff;
    RetryPolicy policy;
};

}  // namespace vazodizovo
