#pragma once
// Counts video frames, bytes and drops and, once a second, hands a STATS sample to its owner.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/protocol/media_payloads.hpp"
#include "core/support/asio.hpp"
#include "core/support/serial_queue.hpp"

namespace vazodizovo {

// One measuring window. Overflow of the counters is a programming error.
struct StatsMeter {
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    std::int64_t dropped = 0;
    double windowStart = 0;  // clock seconds

    explicit StatsMeter(double now) : windowStart(now) {}

    void recordFrame(std::int64_t frameBytes) {
        frames += 1;
        bytes += frameBytes;
    }
    void recordDropped(std::int64_t count) { dropped += count; }

    // The rates over the window that ends at `now` (zero when no time has passed), then a new,
    // empty window starting at `now`.
    StatsPayload sample(std::int64_t rttMS, std::int64_t queueBytes, double now);
};

class StatsReporter : public std::enable_shared_from_this<StatsReporter> {
  public:
    using Clock = std::function<double()>;             // seconds
    using QueueBytes = std::function<std::int64_t()>;  // bytes waiting in the tunnel
    using OnSample = std::function<void(const StatsPayload&)>;

    static constexpr double interval = 1.0;  // seconds

    // The clock and the probe are called on the "ovane.vaviri.stats" queue and by start().
    // `period` is the interval; only tests shorten it.
    static std::shared_ptr<StatsReporter> create(
        Clock clock, QueueBytes queueBytes,
        boost::asio::io_context& context = IoPool::shared().context(),
        std::chrono::steady_clock::duration period = std::chrono::seconds(1));
    ~StatsReporter();
    StatsReporter(const StatsReporter&) = delete;
    StatsReporter& operator=(const StatsReporter&) = delete;

    // Starts a new window and a repeating tick; again, it restarts both (one timer at most).
    void start();
    // No sample is delivered after it returns: a tick already running is waited for, unless
    // stop() is called from the tick itself. onSample must therefore not block. Without
    // start(), nothing happens.
    void stop();

    void recordRTT(double milliseconds);
    void recordFrame(std::int64_t bytes);
    void recordDropped(std::int64_t count);

    // Called on the stats queue with each sample; samples are discarded while unset.
    void setOnSample(OnSample onSample);

    const SerialQueue& queue() const noexcept { return queue_; }

  private:
    struct Token {};

  public:
    StatsReporter(Token, Clock clock, QueueBytes queueBytes, boost::asio::io_context& context,
                  std::chrono::steady_clock::duration period);

  private:
    struct Timer;
    static void schedule(const std::weak_ptr<StatsReporter>& weak,
                         const std::shared_ptr<Timer>& timer);
    void tick(const std::shared_ptr<Timer>& timer);
    void cancel(const std::shared_ptr<Timer>& timer);

    const std::chrono::steady_clock::duration period_;
    const Clock clock_;
    const QueueBytes queueBytes_;
    SerialQueue queue_;

    std::mutex mutex_;
    OnSample onSample_;
    StatsMeter meter_;
    double lastRTT_ = 0;
    std::shared_ptr<Timer> timer_;
};

}  // namespace vazodizovo
