/*
 * Exercises SerialQueue, which runs posted work one item at a time on threads borrowed from an
 * IoPool, and also tests the pool itself. Tests push work from plain threads and learn when it ran
 * through promises waited on with a 5 s limit, so a hang fails instead of blocking. Items on one
 * queue never overlap, so data touched only from queue items needs no lock. drain relies on the
 * same rule: its marker item can only run after everything posted before it.
 */
#include "core/support/serial_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/support/io_pool.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// Waits for the queue to drain everything posted before this call.
void drain(const SerialQueue& q) {
    std::promise<void> done;
    q.post([&] { done.set_value(); });
    // An ASSERT inside a void helper only returns from drain. The calling test keeps running after
    // a timeout, but the failure is still recorded.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, RunsItemsInOrderOneAtATimeFromManyThreads) {
    IoPool pool(2);
    SerialQueue q("test.order", pool.context());
    EXPECT_EQ(q.label(), "test.order");

    std::vector<int> seen;  // touched only on the queue: TSan would flag any overlap
    // Counts items running right now. Any value other than zero on entry means two items
    // overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kPerThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each value is unique and encodes its producer. Producer 2's item 7 is 2 * 500 +
                // 7 = 1007, and 1007 / 500 gives back 2.
                q.post([&, v = t * kPerThread + i] {
                    if (inside.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    seen.push_back(v);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    // Joining the producers only proves everything was posted; drain waits until it has all run.
    drain(q);
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 4u * kPerThread);
    // Each producer's items keep their order.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int v : seen) {
            // Order is only promised within one producer, so items from different producers may
            // interleave in any way.
            if (v / kPerThread == t) {
                EXPECT_GT(v, last);
                last = v;
            }
        }
    }
}

TEST(SerialQueue, DispatchRunsInlineOnlyOnItsOwnQueue) {
    IoPool pool(2);
    SerialQueue a("test.a", pool.context());
    SerialQueue b("test.b", pool.context());
    std::promise<std::vector<int>> result;
    a.post([&] {
        std::vector<int> order;
        EXPECT_TRUE(a.isCurrent());
        EXPECT_FALSE(b.isCurrent());
        a.dispatch([&] { order.push_back(1); });  // inline: already on a
        order.push_back(2);
        // Posted work runs after the current item returns, so it takes its own copy of order,
        // since the local vector is gone by then.
        a.post([&, order]() mutable {
            order.push_back(3);
            result.set_value(order);
        });
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
    // The test thread is not a queue thread, so isCurrent is false here.
    EXPECT_FALSE(a.isCurrent());

    // From outside, dispatch queues instead of running on the caller's thread.
    std::promise<std::thread::id> ranOn;
    b.dispatch([&] { ranOn.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
}

TEST(SerialQueue, DelayedWorkRunsOnTheQueueUnlessCancelled) {
    IoPool pool(2);
    SerialQueue q("test.timer", pool.context());

    std::promise<bool> fired;
    auto start = std::chrono::steady_clock::now();
    // The handler reports whether it ran on q, and the elapsed-time check below shows the 20 ms
    // delay was honoured.
    auto task = q.after(20ms, [&] { fired.set_value(q.isCurrent()); });
    auto f = fired.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    // Cancelled from the queue itself: guaranteed not to run.
    std::atomic<int> ran{0};
    std::promise<void> cancelledOnQueue;
    q.post([&] {
        auto t = q.after(1ms, [&] { ++ran; });
        std::this_thread::sleep_for(5ms);  // the deadline passes while we hold the queue
        // The 1 ms deadline has passed, but its handler can only run on q, which this item still
        // holds, so cancel reaches it first.
        t.cancel();
        EXPECT_TRUE(t.cancelled());
        cancelledOnQueue.set_value();
    });
    cancelledOnQueue.get_future().wait();
    // Cancelled from another thread long before its deadline.
    auto late = q.after(10s, [&] { ++ran; });
    late.cancel();
    // Gives either handler time to reach the queue if cancelling failed to stop it; drain then
    // makes sure it would have run.
    std::this_thread::sleep_for(30ms);
    drain(q);
    EXPECT_EQ(ran.load(), 0);

    // A default-constructed DelayedTask holds nothing: it converts to false and cancel does
    // nothing.
    DelayedTask empty;
    EXPECT_FALSE(empty);
    empty.cancel();  // harmless
}

TEST(SerialQueue, TimerCompletionsRunOnTheQueue) {
    IoPool pool(2);
    SerialQueue q("test.steady", pool.context());
    // makeTimer yields a steady_timer whose completions run on q. The shared_ptr copy held by the
    // handler keeps the timer alive until its wait completes.
    auto timer = std::make_shared<boost::asio::steady_timer>(q.makeTimer());
    std::promise<bool> onQueue;
    timer->expires_after(1ms);
    timer->async_wait(
        [&, timer](const boost::system::error_code&) { onQueue.set_value(q.isCurrent()); });
    EXPECT_TRUE(onQueue.get_future().get());
}

TEST(IoPool, SharedPoolHasTwoThreadsAndKnowsThem) {
    auto& pool = IoPool::shared();
    // The shared pool runs two threads. runningInPool is false on the test thread and true inside
    // a handler posted to the pool.
    EXPECT_EQ(pool.threadCount(), 2u);
    EXPECT_FALSE(pool.runningInPool());
    std::promise<bool> inPool;
    boost::asio::post(pool.context(), [&] { inPool.set_value(pool.runningInPool()); });
    EXPECT_TRUE(inPool.get_future().get());
}

TEST(IoPool, AThrowingHandlerDoesNotStopThePool) {
    IoPool pool(1);
    // With a single thread, the second handler can only run if the first handler's throw left that
    // thread running.
    boost::asio::post(pool.context(), [] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    boost::asio::post(pool.context(), [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vazodizovo
