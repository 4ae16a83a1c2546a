#include "core/runtime/rate_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vazodizovo {
namespace {

// Below this many bytes the link counts as drained at that moment.
constexpr std::int64_t idleBytes = 1500;

}  // namespace

RateController::RateController(std::int64_t ceilingBitrate, int ceilingFPS, Options options)
    : options_(options),
      ceilingBitrate_(ceilingBitrate),
      ceilingFPS_(ceilingFPS),
      target_(ceilingBitrate) {
    decision_ = shape(target_, false);
}

void RateController::setCeilings(std::int64_t bitrate, int fps) {
    ceilingBitrate_ = bitrate;
    ceilingFPS_ = fps;
    // A raised ceiling is reached step by step, like a drained link; a lowered one at once.
    target_ = std::min(target_, ceilingBitrate_);
    if (!constrained_) {
        target_ = ceilingBitrate_;
    }
    decision_ = shape(target_, constrained_);
}

std::int64_t RateController::waitingBytes(const LinkReading& reading) {
    std::int64_t waiting = std::max<std::int64_t>(0, reading.queuedBytes);
    if (reading.socket) {
        waiting += std::max<std::int64_t>(0, reading.socket->unsentBytes);
    }
    return waiting;
}

double RateController::believedRate() const {
    // Until the link was seen full, it is assumed to carry what is asked of it: what drained
    // of a stream that never filled it is only a lower bound, and taken as the rate it would
    // make the first large picture look like a queue of seconds.
    return std::max(
        {capacity_, measured_ ? 0.0 : double(target_) / 8.0, double(options_.minBitrate) / 8.0});
}

std::int64_t RateController::heldFurtherOn(const LinkReading& reading) {
    if (!reading.socket) {
        return 0;
    }
    // Sent and not yet acknowledged, less the path's own share: what is in flight leaves at
    // in-flight over the round trip, so the bytes the path itself holds are in-flight times the
    // smallest round trip over the present one, and the rest waits in a queue (a modem's, a
    // shaper's). Neither the rate believed nor the kernel's rate enters: an estimate that
    // changes would make bytes in flight look delivered at once (when it falls, a flood further
    // on looked like seconds of drain), and the kernel's samples are of one acknowledgement each
    // (behind a shaper that lets small bursts through at once they read hundreds of times the
    // link's rate).
    const auto& s = *reading.socket;
    if (s.rttMicros <= 0 || s.inFlightBytes <= 0) {
        return 0;
    }
    const double queued =
        double(std::max<std::int64_t>(0, s.rttMicros - s.minRttMicros)) / double(s.rttMicros);
    return static_cast<std::int64_t>(double(s.inFlightBytes) * queued);
}

double RateController::busyBytes() const {
    // Bytes that would wait only a few milliseconds are the path's jitter (a loaded machine's
    // loopback shows as much), not a link kept full.
    return std::max(double(idleBytes), 0.1 * options_.targetDelay * believedRate());
}

const RateController::Point* RateController::waitedSince(double threshold) const {
    if (history_.empty()) {
        return nullptr;
    }
    const Point& newest = history_.back();
    const Point* since = &newest;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
        if (newest.now - it->now > options_.interval) {
            break;
        }
        if (double(it->waiting) <= threshold) {
            return nullptr;
        }
        since = &*it;
    }
    return newest.now - since->now >= options_.interval / 2 ? since : nullptr;
}

double RateController::recentDrain() const {
    // Bytes waited through the last interval: what left meanwhile is the link's rate now. A
    // link that just got slower (a cap came) says so here a window before the decision can,
    // and pictures are turned away at once instead of queueing seconds behind the old rate.
    const Point* since = waitedSince(busyBytes());
    if (!since) {
        return std::numeric_limits<double>::infinity();
    }
    const Point& newest = history_.back();
    return std::max(double(newest.delivered - since->delivered) / (newest.now - since->now),
                    double(options_.minBitrate) / 8.0);
}

double RateController::waitSeconds(const LinkReading& reading) const {
    const double rate = std::min(believedRate(), recentDrain());
    double wait = double(waitingBytes(reading)) / rate;
    if (reading.socket) {
        // What is held further on waits no longer than the queueing the round trip shows (a
        // burst on a fast link is acknowledged within it, however small the rate believed),
        // and on a slow link one picture alone may take longer than the target to send: half
        // of the one on its way is not counted as a queue. The round trip alone stays high for a
        // while once nothing is sent, but then nothing is held.
        const double picture = double(decision_.bitrate) / 8.0 / std::max(1, decision_.fps);
        const double queueing = double(std::max<std::int64_t>(
                                    0, reading.socket->rttMicros - reading.socket->minRttMicros)) /
                                1e6;
        wait += std::min(queueing,
                         std::max(0.0, (double(heldFurtherOn(reading)) - 0.5 * picture) / rate));
    }
    return wait;
}

bool RateController::admit(const LinkReading& reading) {
    if (waitSeconds(reading) <= options_.targetDelay) {
        return true;
    }
    refused_ = true;
    return false;
}

std::optional<RateDecision> RateController::observe(const LinkReading& reading) {
    const RateDecision before = decision_;
    // Bytes sent into a queue further on have not left either. Counted as delivered, the flood
    // a large congestion window lets into a shaper's queue would look like a fast link, and
    // the kernel's own rate is of no help while the stream pauses between pictures.
    const std::int64_t waiting = waitingBytes(reading) + heldFurtherOn(reading);
    // What left the machine never comes back, whatever the readings' jitter.
    lastDelivered_ = std::max(lastDelivered_, reading.sentBytes - waiting);
    if (!history_.empty() && reading.now < history_.back().now) {
        history_.clear();  // a clock going backwards: start measuring again
    }
    history_.push_back(Point{reading.now, lastDelivered_, waiting, reading.sentBytes});
    while (history_.size() > 2 && reading.now - history_[1].now >= options_.window) {
        history_.pop_front();
    }
    if (!lastDecision_ || reading.now - *lastDecision_ >= options_.interval ||
        reading.now < *lastDecision_) {
        decide(reading);
    }
    if (decision_ == before) {
        return std::nullopt;
    }
    return decision_;
}

bool RateController::stalled() const {
    const Point* since = waitedSince(double(idleBytes));
    return since && history_.back().delivered - since->delivered <= idleBytes;
}

void RateController::decide(const LinkReading& reading) {
    const Point& oldest = history_.front();
    const Point& newest = history_.back();
    const double span = newest.now - oldest.now;
    if (span < options_.interval / 2) {
        return;  // not enough to measure yet
    }
    lastDecision_ = reading.now;
    const double drained = double(newest.delivered - oldest.delivered) / span;
    const double offered = double(newest.sent - oldest.sent) / span;
    std::int64_t leastWaiting = newest.waiting;
    for (const auto& p : history_) {
        leastWaiting = std::min(leastWaiting, p.waiting);
    }
    const bool backlogged = double(leastWaiting) > busyBytes();
    // Bytes waited over the last interval and none left: the far end stopped reading (a relay
    // or a network that stalls). That says nothing of the rate the link has once it moves
    // again, and no picture is encoded meanwhile (each would only wait); lowering the estimate
    // towards zero would leave the stream at its floor afterwards, where a still screen never
    // raises it, and the last change would reach the viewer starved for good. The decision
    // stays, is not raised before the link drained, and the drain is measured afresh from here.
    if (stalled()) {
        history_.erase(history_.begin(), history_.end() - 1);
        refused_ = false;
        lastDecrease_ = reading.now;
        return;
    }

    if (backlogged) {
        // Bytes waited the whole window: what drained is what the link carries. Far below the
        // estimate, the link has changed (a cap came): the old figure is no longer averaged in.
        capacity_ =
            capacity_ > 0 && drained >= 0.5 * capacity_ ? 0.3 * capacity_ + 0.7 * drained : drained;
        measured_ = true;
    } else {
        // Nothing waited the whole window, here or further on: the link carries at least what
        // drained. (The kernel's latest sample is not taken: see heldFurtherOn.)
        capacity_ = std::max(capacity_, drained);
    }

    const double wait = waitSeconds(reading);
    const std::int64_t floor = std::min(options_.minBitrate, ceilingBitrate_);
    // A picture turned away since the last decision means the stream asks too much, even when
    // what waits now is short.
    const bool refused = std::exchange(refused_, false);
    // So does a queue that never emptied and took in more than it let out.
    const bool growing = backlogged && offered > 1.05 * drained;
    if (wait > options_.targetDelay || refused || growing) {
        auto fitted = static_cast<std::int64_t>(options_.backoffFactor * capacity_ * 8.0);
        if (!measured_) {
            // Before a queue lasted a whole window, what drained is no measure of the link (the
            // first key frame is still on its way): taken as one, it sent a 2 Mbit/s link to
            // the floor, where scrolled text took eight seconds to become legible again. At
            // most half per decision, until the window measures it.
            fitted = std::max(fitted, target_ / 2);
        }
        target_ = std::clamp(std::min(target_, fitted), floor, ceilingBitrate_);
        constrained_ = true;
        lastDecrease_ = reading.now;
        congestedAt_ = capacity_ * 8.0;
    } else if (wait < options_.targetDelay / 2 &&
               (!lastDecrease_ || reading.now - *lastDecrease_ >= options_.holdAfterDecrease)) {
        // Only a stream that uses what it has learns whether the link takes more.
        const bool inUse = offered * 8.0 >= 0.5 * double(target_);
        if (inUse && target_ < ceilingBitrate_) {
            // Quickly back towards where the link last filled up, then slowly past it (a link
            // that carries no more soon says so), and faster still once well past it: the link
            // has changed (a cap lifted), and the viewer's rate is a few steps away.
            const double near = congestedAt_ > 0 ? double(target_) / congestedAt_ : 0.0;
            double factor = options_.increaseFactor;
            if (near >= 0.9 && near < 1.15) {
                factor = options_.probeFactor;
            } else if (near >= 1.15) {
                factor = options_.climbFactor;
            }
            auto raised = static_cast<std::int64_t>(std::ceil(double(target_) * factor));
            if (near < 0.9 && congestedAt_ > 0) {
                raised = std::min(raised, static_cast<std::int64_t>(0.9 * congestedAt_) + 1);
            }
            target_ = std::min(ceilingBitrate_, std::max(raised, floor));
        }
        if (target_ >= ceilingBitrate_) {
            target_ = ceilingBitrate_;
            constrained_ = false;
        }
    }
    decision_ = shape(target_, constrained_);
}

RateDecision RateController::shape(std::int64_t bitrate, bool constrained) const {
    RateDecision d;
    d.bitrate = bitrate;
    d.constrained = constrained;
    const int ceilingFPS = std::max(1, ceilingFPS_);
    if (constrained) {
        // Fewer pictures rather than pictures too starved to read.
        const double perPicture =
            options_.bitsPerPixel * double(std::max<std::int64_t>(1, options_.pixels));
        const int fitting = std::max(1, static_cast<int>(double(bitrate) / perPicture));
        // Pictures come at the ceiling's cadence: a rate that does not divide it would be
        // thinned to the next divisor anyway (26 of 30 is every other one, 15).
        const int every = (ceilingFPS + fitting - 1) / fitting;
        d.fps = std::clamp(ceilingFPS / every, std::min(options_.minFPS, ceilingFPS), ceilingFPS);
        // A short window, so that one picture cannot hold back the next ones for long; never
        // shorter than a picture and a half.
        const double seconds = std::max(options_.slowBufferSeconds, 1.5 / d.fps);
        d.bufferBits = static_cast<std::int64_t>(double(bitrate) * seconds);
    } else {
        d.fps = ceilingFPS;
        d.bufferBits = bitrate;  // one second at the ceiling
    }
    return d;
}

}  // namespace vazodizovo
