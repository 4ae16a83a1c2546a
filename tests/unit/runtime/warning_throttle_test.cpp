/*
 * Tests WarningThrottle::fire: given the time of a refusal, it returns the number of refusals
 * swallowed since the last warning when a warning is due, and nullopt while within the interval of
 * that warning.
 */
#include "core/runtime/warning_throttle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vazodizovo {
namespace {

TEST(WarningThrottle, WarnsOncePerIntervalWithTheSwallowedCount) {
    struct Row {
        const char* name;
        double interval;
        std::vector<double> refusals;
        std::vector<std::optional<int>> expected;
    };
    // In the first row, the refusals at 3 and 7 fall within 10 s of the warning at 0 and are
    // swallowed, and the one at 10 warns with 2. With an interval of 0, every refusal warns with
    // 0.
    const Row rows[] = {
        {"interval 10", 10, {0, 3, 7, 10}, {0, std::nullopt, std::nullopt, 2}},
        {"ten refusals then one later",
         30,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 39},
         {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, std::nullopt, std::nullopt, 9}},
        // The interval counts from the last warning, not from the last refusal.
        {"steady stream", 10, {0, 6, 12, 18, 24}, {0, std::nullopt, 1, std::nullopt, 1}},
        {"first refusal late in uptime", 30, {5000, 5029.999, 5030}, {0, std::nullopt, 1}},
        {"no interval", 0, {1, 1, 1}, {0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WarningThrottle throttle(row.interval);
        for (std::size_t i = 0; i < row.refusals.size(); ++i) {
            EXPECT_EQ(throttle.fire(row.refusals[i]), row.expected[i]) << "refusal " << i;
        }
    }
}

}  // namespace
}  // namespace vazodizovo
