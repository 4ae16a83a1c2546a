#include "core/tunnel/keep_alive_clock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

namespace vazodizovo {

// A fixed-rate timer on a strand: each deadline is the previous one plus the interval, so a slow
// handler does not make the pings drift.
struct SystemKeepAliveClock::Repeating : std::enable_shared_from_this<Repeating> {
    Repeating(const SerialQueue::Strand& strand, std::chrono::steady_clock::duration every,
              std::function<void()> fn)
        : timer(strand), interval(every), handler(std::move(fn)) {}

    void arm() {
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->cancelled.load()) {
                return;
            }
            self->handler();
            if (self->cancelled.load()) {
                return;
            }
            self->timer.expires_at(self->timer.expiry() + self->interval);
            self->arm();
        });
    }

    void stop() {
        cancelled.store(true);
        auto self = shared_from_this();
        boost::asio::dispatch(timer.get_executor(), [self] { self->timer.cancel(); });
    }

    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration interval;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
};

SystemKeepAliveClock::~SystemKeepAliveClock() {
    cancel();
}

void SystemKeepAliveClock::schedule(double interval, const SerialQueue& queue,
                                    std::function<void()> handler) {
    if (!(interval > 0) || !std::isfinite(interval)) {
        interval = 15.0;
    }
    auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval));
    auto fresh = std::make_shared<Repeating>(queue.strand(), every, std::move(handler));
    // The timer is set up before it is published; it is touched on its strand only from then on.
    fresh->timer.expires_after(every);
    std::shared_ptr<Repeating> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::exchange(timer_, fresh);
    }
    if (previous) {
        previous->stop();
    }
    boost::asio::dispatch(fresh->timer.get_executor(), [fresh] { fresh->arm(); });
}

void SystemKeepAliveClock::cancel() {
    std::shared_ptr<Repeating> current;
    {
        std::lock_guard lock(lock_);
        current = std::exchange(timer_, nullptr);
    }
    if (current) {
        current->stop();
    }
}

}  // namespace vazodizovo
