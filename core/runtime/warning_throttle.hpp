#pragma once
// Limits how often a repeated refusal is reported, counting what it swallowed in between.
// A plain value: its owner's lock guards it.
#include <optional>

namespace vazodizovo {

struct WarningThrottle {
    double minimumInterval = 0;  // seconds
    std::optional<double> lastAt;
    int suppressed = 0;

    explicit WarningThrottle(double minimumIntervalSeconds)
        : minimumInterval(minimumIntervalSeconds) {}

    // One refusal at `now` (seconds of a monotonic clock). When a warning is due, returns the
    // number of refusals swallowed since the last one (0 for the first); otherwise nothing.
    std::optional<int> fire(double now) {
        if (!lastAt || now - *lastAt >= minimumInterval) {
            int swallowed = suppressed;
            suppressed = 0;
            lastAt = now;
            return swallowed;
        }
        ++suppressed;
        return std::nullopt;
    }
};

}  // namespace vazodizovo
