/*
 * Computes reconnection waits: an exponential nominal delay capped at maximum, then passed through
 * the jitter function when one is set.
 */
#include "core/tunnel/reconnection.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace vazodizovo {

std::string_view rawValue(CloseIntent intent) noexcept {
    return intent == CloseIntent::deliberate ? "deliberate" : "interrupted";
}

double Backoff::halfJitter(double delay) {
    if (delay < 0 || std::isnan(delay)) {
        throw std::invalid_argument("Backoff::halfJitter: negative delay");
    }
    // One generator per thread, seeded once, so threads share no state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return delay / 2 + unit(generator) * delay / 2;
}

double Backoff::nominalDelay(int attempt) const {
    if (attempt <= 0) {
        return initial;
    }
    // With the defaults, attempt 3 waits 1 * 2^2 = 4 s, and attempt 7 gets 64, capped to 60.
    return std::min(initial * std::pow(multiplier, attempt - 1), maximum);
}

double Backoff::delay(int attempt) const {
    double nominal = nominalDelay(attempt);
    return jitter ? jitter(nominal) : nominal;
}

}  // namespace vazodizovo
