#pragma once
// Whether a dropped relay link is worth reconnecting, and how long to wait before each attempt.
#include <functional>
#include <string_view>

#include "core/support/error.hpp"

namespace vazodizovo {

enum class CloseIntent { deliberate, interrupted };

std::string_view rawValue(CloseIntent intent) noexcept;

namespace ReconnectDecision {
// Deliberate ends (no error, a refusal, a protocol fault) close for good; interruptions (network,
// relay going away, an expired code) may be retried.
CloseIntent intent(const ErrorPtr& cause);
}  // namespace ReconnectDecision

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

}  // namespace vazodizovo
