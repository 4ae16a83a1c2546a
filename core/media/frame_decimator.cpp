/*
 * A picture is refused only when it comes less than 98% of an interval after the last accepted
 * one; at 30 fps, 0.032 s later is refused.
 */
#include "core/media/frame_decimator.hpp"

#include <cmath>

namespace vazodizovo {

bool FrameDecimator::accept(double t) {
    if (!std::isfinite(t)) {
        lastAccepted_.reset();
        return true;
    }
    if (lastAccepted_ && *lastAccepted_ <= t &&
        t - *lastAccepted_ < minimumInterval() * (1.0 - tolerance)) {
        return false;
    }
    lastAccepted_ = t;
    return true;
}

}  // namespace vazodizovo
