/*
 * Counts multi-clicks by comparing each event with the previous one's button, position and time.
 */
#include "core/input/click_tracker.hpp"

#include <algorithm>
#include <cmath>

namespace vazodizovo {

std::int64_t ClickTracker::clickState(PointerButton button, ScreenPoint at, double time) {
    bool continues = std::abs(at.x - lastPoint.x) <= tolerance && button == lastButton &&
                     std::abs(at.y - lastPoint.y) <= tolerance && time - lastTime <= interval;
    // Example: four quick presses at one spot give 1, 2, 3, 3.
    count = continues ? std::min<std::int64_t>(count + 1, 3) : 1;
    lastTime = time;
    lastPoint = at;
    lastButton = button;
    return count;
}

}  // namespace vazodizovo
