#pragma once
#include <cstdint>
#include <limits>

#include "core/input/pointer_mapping.hpp"

namespace vazodizovo {

// Counts repeated clicks at one place with one button (1 to 3).
struct ClickTracker {
    double interval = 0.3;   // seconds
    double tolerance = 5.0;  // points, on each axis separately
    double lastTime = std::numeric_limits<double>::lowest();
    ScreenPoint lastPoint{};
    PointerButton lastButton = PointerButton::left;
    std::int64_t count = 0;

    // Registers a press or release at `time` (seconds since 1970) and returns the click count.
    std::int64_t clickState(PointerButton button, ScreenPoint at, double time);
};

}  // namespace vazodizovo
