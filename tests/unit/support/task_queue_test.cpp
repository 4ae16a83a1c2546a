/*
 * Tests three pieces: TaskQueue, whose polling consumer is signalled through a file descriptor;
 * TaskThread, which runs tasks on its own thread; and UniqueFd ownership. readable polls the wake
 * descriptor with a zero timeout, so it reports the current state without waiting. The descriptor
 * becomes readable when tasks wait or the queue is closed, and it is cleared once runPending has
 * emptied an open queue. runPending returns false once the queue is closed.
 */
#include "core/support/task_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <stdexcept>
#include <vector>

#include "core/support/unique_fd.hpp"

namespace vazodizovo {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(TaskQueue, APollingConsumerIsWokenRunsInOrderAndEndsOnceClosedAndEmpty) {
    TaskQueue queue(TaskQueue::Consumer::polling);
    ASSERT_GE(queue.wakeFd(), 0);
    // No task is queued yet, so the descriptor must not be readable.
    EXPECT_FALSE(readable(queue.wakeFd()));
    std::vector<int> ran;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            queue.post([&ran, i] { ran.push_back(i); });
        }
    });
    poster.join();
    EXPECT_TRUE(readable(queue.wakeFd()));
    // True means the queue is still open; the three tasks run in posting order.
    EXPECT_TRUE(queue.runPending());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(readable(queue.wakeFd()));

    queue.post([&ran] { ran.push_back(3); });
    queue.close();
    // Once closed, post refuses new work and returns false.
    EXPECT_FALSE(queue.post([&ran] { ran.push_back(4); }));
    EXPECT_TRUE(readable(queue.wakeFd()));
    EXPECT_FALSE(queue.runPending());  // what was queued before closing still ran
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TaskQueue, ATaskThatThrowsLeavesTheRestQueuedInOrder) {
    TaskQueue queue(TaskQueue::Consumer::polling);
    std::vector<int> ran;
    queue.post([&ran] { ran.push_back(1); });
    queue.post([] { throw std::runtime_error("task"); });
    queue.post([&ran] { ran.push_back(3); });
    // runPending rethrows the task's exception and stops there, so task 3 has not run yet.
    EXPECT_THROW(queue.runPending(), std::runtime_error);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // The remaining task keeps the descriptor readable, so a poller comes back and runs it.
    EXPECT_TRUE(readable(queue.wakeFd()));
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(TaskThread, DrainWaitsForEarlierTasksAndTheirCapturesReleased) {
    TaskThread thread("test.tasks");
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    // The task holds the only owner of held and blocks on gate until another thread opens it.
    thread.post([gate, held = std::move(held)] { gate.wait(); });
    std::thread opener([&release] { release.set_value(); });
    // drain returns only after the task has run and its lambda, with its copy of held, has been
    // destroyed, so watch has expired.
    thread.drain();
    EXPECT_TRUE(watch.expired());
    opener.join();
    thread.stop();
    // After stop, post refuses work and returns false.
    EXPECT_FALSE(thread.post([] {}));
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        // A moved-from UniqueFd is empty and converts to false.
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        // F_GETFD returning anything but -1 shows the descriptor is still open.
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with its last owner

    UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // release hands the descriptor back without closing it and leaves kept empty; closing it is
    // now the caller's job.
    const int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_NE(::fcntl(released, F_GETFD), -1);
    ::close(released);
}

}  // namespace
}  // namespace vazodizovo
