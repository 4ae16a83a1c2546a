#pragma once
// The one io_context of the process, run by a small pool of threads. Serial queues are strands
// over it; nothing that can block runs on these threads.
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "core/support/asio.hpp"

namespace vazodizovo {

class IoPool {
  public:
    static constexpr std::size_t kDefaultThreads = 2;

    explicit IoPool(std::size_t threads = kDefaultThreads);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // The process-wide pool, started on first use and joined at exit.
    static IoPool& shared();

    boost::asio::io_context& context() noexcept { return context_; }
    std::size_t threadCount() const noexcept { return threads_.size(); }

    // True on one of this pool's threads: the caller must not block.
    bool runningInPool() const noexcept;

    // Stops the context and joins the threads (idempotent; not from a pool thread).
    void stop();

  private:
    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace vazodizovo
