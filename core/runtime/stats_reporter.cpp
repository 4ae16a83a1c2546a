/*
 * Measures windows of frame counts, bytes and drops, and delivers each as a sample from a
 * repeating timer on the stats serial queue. start() installs a fresh meter and Timer under
 * mutex_, cancels any previous Timer, then posts schedule(), which arms the asio timer. Each
 * expiry runs tick(), which samples the meter, calls onSample outside the lock and schedules the
 * next expiry. Each Timer carries its own cancelled and running flags, so stop() or a restart can
 * retire it and wait for a tick in flight, while pending waits hold the reporter only weakly.
 */
#include "core/runtime/stats_reporter.hpp"

#include <cmath>
#include <condition_variable>

namespace vazodizovo {

StatsPayload StatsMeter::sample(std::int64_t rttMS, std::int64_t queueBytes, double now) {
    StatsPayload out;
    out.rttMS = rttMS;
    out.queueBytes = queueBytes;
    const double elapsed = now - windowStart;
    // Skips the division when the clock has not advanced or has gone backwards.
    if (elapsed > 0) {
        // Bits per second over the window, rounded; e.g. 250000 bytes over 2.0 s gives 1000000.
        out.bitrate = std::llround(static_cast<double>(bytes) * 8.0 / elapsed);
        out.fps = std::llround(static_cast<double>(frames) / elapsed);
    }
    out.dropped = dropped;
    // Resetting the counters and moving windowStart makes each sample cover only the time since
    // the previous one.
    frames = 0;
    bytes = 0;
    dropped = 0;
    windowStart = now;
    return out;
}

// One repeating timer. The asio timer is touched only on the stats queue; `mutex` guards the
// flags through which stop() and a running tick meet.
struct StatsReporter::Timer {
    explicit Timer(const SerialQueue& queue) : timer(queue.makeTimer()) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point next;
    std::mutex mutex;
    std::condition_variable idle;
    bool cancelled = false;
    bool running = false;
};

std::shared_ptr<StatsReporter> StatsReporter::create(Clock clock, QueueBytes queueBytes,
                                                     boost::asio::io_context& context,
                                                     std::chrono::steady_clock::duration period) {
    return std::make_shared<StatsReporter>(Token{}, std::move(clock), std::move(queueBytes),
                                           context, period);
}

StatsReporter::StatsReporter(Token, Clock clock, QueueBytes queueBytes,
                             boost::asio::io_context& context,
                             std::chrono::steady_clock::duration period)
    : period_(period),
      clock_(std::move(clock)),
      queueBytes_(std::move(queueBytes)),
      queue_("ovane.vaviri.stats", context),
      meter_(0) {}

StatsReporter::~StatsReporter() {
    stop();
}

void StatsReporter::start() {
    auto timer = std::make_shared<Timer>(queue_);
    // next is an absolute deadline that tick() advances, so the first tick comes one period after
    // start.
    timer->next = std::chrono::steady_clock::now() + period_;
    const double now = clock_ ? clock_() : 0;
    std::shared_ptr<Timer> previous;
    {
        std::lock_guard lock(mutex_);
        meter_ = StatsMeter(now);
        // The swap keeps at most one live Timer in timer_; the old one is cancelled outside the
        // lock because cancel() may wait for a running tick, and that tick takes mutex_.
        previous = std::exchange(timer_, timer);
    }
    if (previous) {
        cancel(previous);
    }
    std::weak_ptr<StatsReporter> weak = weak_from_this();
    // schedule() touches the asio timer, so it must run on the stats queue; the weak pointer keeps
    // a pending wait from keeping the reporter alive.
    queue_.post([weak, timer] { schedule(weak, timer); });
}

void StatsReporter::stop() {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(mutex_);
        // Moving out empties timer_, so a second stop() or the destructor finds nothing to cancel.
        timer = std::move(timer_);
    }
    if (timer) {
        cancel(timer);
    }
}

void StatsReporter::cancel(const std::shared_ptr<Timer>& timer) {
    {
        std::unique_lock lock(timer->mutex);
        timer->cancelled = true;
        // A tick in progress on another thread finishes its sample first; the tick itself
        // (stop() from onSample) cannot wait for itself.
        if (!queue_.isCurrent()) {
            timer->idle.wait(lock, [&] { return !timer->running; });
        }
    }
    // Runs inline when already on the queue and is queued otherwise; an aborted wait delivers an
    // error code, which its handler ignores.
    queue_.dispatch([timer] { timer->timer.cancel(); });
}

void StatsReporter::schedule(const std::weak_ptr<StatsReporter>& weak,
                             const std::shared_ptr<Timer>& timer) {
    {
        std::lock_guard lock(timer->mutex);
        // A Timer retired between the post and this run never arms.
        if (timer->cancelled) {
            return;
        }
    }
    timer->timer.expires_at(timer->next);
    timer->timer.async_wait([weak, timer](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        // Once the reporter is gone, the expiry does nothing and the chain of ticks ends.
        if (auto self = weak.lock()) {
            self->tick(timer);
        }
    });
}

void StatsReporter::tick(const std::shared_ptr<Timer>& timer) {
    {
        std::lock_guard lock(timer->mutex);
        if (timer->cancelled) {
            return;
        }
        // Lets cancel() on another thread wait until this sample has been delivered.
        timer->running = true;
    }
    // The probes are called outside the lock: the queue probe takes the tunnel's own lock.
    const std::int64_t queued = queueBytes_ ? queueBytes_() : 0;
    const double now = clock_ ? clock_() : 0;
    OnSample onSample;
    StatsPayload sample;
    {
        std::lock_guard lock(mutex_);
        // RTT is reported in whole milliseconds, e.g. 12.6 becomes 13.
        const auto rtt = std::llround(lastRTT_);
        sample = meter_.sample(rtt, queued, now);
        // Copied under the lock so setOnSample can replace the callback while this tick uses the
        // old one.
        onSample = onSample_;
    }
    if (onSample) {
        onSample(sample);
    }
    {
        std::lock_guard lock(timer->mutex);
        timer->running = false;
        timer->idle.notify_all();
    }
    // Fixed rate, without a burst of catch-up ticks after a stall.
    const auto now2 = std::chrono::steady_clock::now();
    // E.g. with a 1 s period, next 10 s and a stall ending at 13.5 s: 11 ≤ 13.5, so next becomes
    // 14.5 and one tick follows, not three.
    timer->next += period_;
    if (timer->next <= now2) {
        timer->next = now2 + period_;
    }
    // schedule() checks cancelled again, so a stop() made inside onSample ends the chain here.
    schedule(weak_from_this(), timer);
}

void StatsReporter::recordRTT(double milliseconds) {
    std::lock_guard lock(mutex_);
    lastRTT_ = milliseconds;
}

void StatsReporter::recordFrame(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    meter_.recordFrame(bytes);
}

void StatsReporter::recordDropped(std::int64_t count) {
    std::lock_guard lock(mutex_);
    meter_.recordDropped(count);
}

void StatsReporter::setOnSample(OnSample onSample) {
    std::lock_guard lock(mutex_);
    onSample_ = std::move(onSample);
}

}  // namespace vazodizovo
