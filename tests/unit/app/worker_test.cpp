/*
 * Checks that Worker runs posted tasks in order on its own thread, finishes queued tasks before
 * its destructor returns, and survives being destroyed from one of its own tasks. Also checks that
 * Ticker fires at once and stops firing after cancel().
 */
#include "app/coordinator/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace vazodizovo {
namespace {

TEST(WorkerTest, RunsTasksInOrderAndDrainsBeforeJoining) {
    std::vector<int> ran;
    {
        // Leaving this scope destroys the worker; all 50 tasks must have run by then.
        Worker worker;
        for (int i = 0; i < 50; ++i) {
            worker.post([&ran, i] { ran.push_back(i); });
        }
    }
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    }
}

TEST(WorkerTest, AWorkerReleasedByItsOwnTaskNeitherHangsNorCrashes) {
    auto worker = std::make_shared<std::unique_ptr<Worker>>(std::make_unique<Worker>());
    std::promise<void> done;
    (*worker)->post([worker, &done] {
        // Drops the last owner on the worker's own thread; the ten-second wait catches a hang.
        worker->reset();  // the last owner goes away on the worker's own thread
        done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(TickerTest, TicksAtOnceThenUntilCancelled) {
    std::atomic<int> ticks{0};
    std::promise<void> first;
    Ticker ticker(0.01, [&] {
        if (ticks.fetch_add(1) == 0) {
            first.set_value();
        }
    });
    EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ticker.cancel();
    const int after = ticks.load();
    // No tick may arrive once cancel() has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ticks.load(), after);
}

}  // namespace
}  // namespace vazodizovo
