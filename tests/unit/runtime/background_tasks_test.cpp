#include "core/runtime/background_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vazodizovo {
namespace {

TEST(BackgroundTasks, RunInOrderAndWaitSeesThemDone) {
    std::vector<int> seen;  // written on the background thread only, read after the wait
    for (int i = 0; i < 100; ++i) {
        runInBackground([&seen, i] { seen.push_back(i); });
    }
    runInBackground([] { throw std::runtime_error("a failing task ends nothing"); });
    waitForBackgroundTasks();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[i], i);
    }
}

// A thread that still posts while the process exits (a pool thread delivering a late callback)
// must find the background thread's state whole, not destroyed.
TEST(BackgroundTasksDeathTest, PostingWhileTheProcessExitsIsHarmless) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            runInBackground([] {});
            std::atomic<bool> started{false};
            std::thread poster([&started] {
                for (;;) {
                    runInBackground([] {});
                    started = true;
                }
            });
            poster.detach();
            while (!started) {
                std::this_thread::yield();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vazodizovo
