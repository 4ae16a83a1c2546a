#include "core/support/io_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include "core/support/may_block.hpp"

namespace vazodizovo {

IoPool::IoPool(std::size_t threads) : work_(boost::asio::make_work_guard(context_)) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            // Every serial queue runs here: a wait would hold up all of them.
            NonBlockingThread serving("ovane.vaviri.io");
            // A handler that throws must not take the pool down with it: the error is the
            // handler's to report, the thread keeps serving.
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

IoPool::~IoPool() {
    stop();
}

IoPool& IoPool::shared() {
    // Statics the pool's threads reach are freed at exit in the reverse order of their making:
    // made before the pool, they are freed after its threads are joined, not under them.
    static const bool madeBeforeThePool = [] {
        // OpenSSL's global state, freed from an exit handler.
        bool ssl = OPENSSL_init_ssl(0, nullptr) == 1;
        // Boost.System's standard views of its error categories, made on first use.
        std::error_code system(boost::system::error_code(EIO, boost::system::system_category()));
        std::error_code generic(boost::system::error_code(EIO, boost::system::generic_category()));
        std::error_code other(boost::asio::error::make_error_code(boost::asio::error::eof));
        return ssl && system && generic && other;
    }();
    (void)madeBeforeThePool;
    static IoPool pool(kDefaultThreads);
    return pool;
}

bool IoPool::runningInPool() const noexcept {
    const auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
}

void IoPool::stop() {
    if (runningInPool()) {
        // Joining itself would deadlock; the owner's stop() will finish the job.
        context_.stop();
        return;
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

}  // namespace vazodizovo
