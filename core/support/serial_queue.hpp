#pragma once
// A named serial queue: a strand over the shared io_context. Work posted to it runs one item at a
// time, in order; timers made by it fire on it. The label is kept for diagnostics.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/support/asio.hpp"
#include "core/support/io_pool.hpp"

namespace vazodizovo {

// A handle on work scheduled after a delay. cancel() from the queue itself guarantees the work
// does not run; from another thread it stops it unless it has already started.
class DelayedTask {
  public:
    DelayedTask() = default;
    void cancel();
    bool cancelled() const noexcept { return state_ && state_->cancelled.load(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

  private:
    friend class SerialQueue;
    struct State {
        explicit State(boost::asio::strand<boost::asio::io_context::executor_type> strand)
            : timer(std::move(strand)) {}
        boost::asio::steady_timer timer;
        std::atomic<bool> cancelled{false};
    };
    explicit DelayedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class SerialQueue {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit SerialQueue(std::string label,
                         boost::asio::io_context& context = IoPool::shared().context());
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }
    const Strand& strand() const noexcept { return strand_; }
    boost::asio::io_context& context() const noexcept { return *context_; }

    // True while the calling thread runs an item of this queue.
    bool isCurrent() const noexcept { return strand_.running_in_this_thread(); }

    // Queues work; never runs it inline.
    template <class F>
    void post(F&& work) const {
        boost::asio::post(strand_, std::forward<F>(work));
    }

    // Runs work inline when already on this queue, otherwise queues it.
    template <class F>
    void dispatch(F&& work) const {
        boost::asio::dispatch(strand_, std::forward<F>(work));
    }

    // A timer whose completions run on this queue.
    boost::asio::steady_timer makeTimer() const { return boost::asio::steady_timer(strand_); }

    // Runs work on this queue after the delay unless the returned handle is cancelled first.
    template <class F>
    DelayedTask after(std::chrono::steady_clock::duration delay, F&& work) const {
        auto state = std::make_shared<DelayedTask::State>(strand_);
        state->timer.expires_after(delay);
        state->timer.async_wait(
            [state, work = std::forward<F>(work)](const boost::system::error_code& ec) mutable {
                if (ec || state->cancelled.load()) {
                    return;
                }
                work();
            });
        return DelayedTask(std::move(state));
    }

  private:
    std::string label_;
    boost::asio::io_context* context_;
    Strand strand_;
};

}  // namespace vazodizovo
