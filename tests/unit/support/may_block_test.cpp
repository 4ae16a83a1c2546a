/*
 * Tests the thread marks behind assertMayBlock. IoPool threads carry a mark, and NonBlockingThread
 * sets one for its scope and restores the outer mark when it ends. In debug builds, assertMayBlock
 * on a marked thread aborts with a message naming the call and the mark.
 */
#include "core/support/may_block.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/support/io_pool.hpp"

namespace vazodizovo {
namespace {

std::string markOnPool() {
    std::promise<std::string> mark;
    boost::asio::post(IoPool::shared().context(),
                      [&] { mark.set_value(std::string(nonBlockingMark())); });
    // Blocks the test thread until a pool thread reports its own mark.
    return mark.get_future().get();
}

TEST(MayBlock, PoolThreadsAreMarkedAndMarksNest) {
    EXPECT_EQ(markOnPool(), "ovane.vaviri.io");
    EXPECT_EQ(nonBlockingMark(), "");
    assertMayBlock("sur le fil du test");  // unmarked: nothing happens
    {
        NonBlockingThread loop("boucle");
        EXPECT_EQ(nonBlockingMark(), "boucle");
        {
            NonBlockingThread inner("dedans");
            EXPECT_EQ(nonBlockingMark(), "dedans");
        }
        EXPECT_EQ(nonBlockingMark(), "boucle");
    }
    EXPECT_EQ(nonBlockingMark(), "");
}

TEST(MayBlockDeathTest, ABlockingCallOnAMarkedThreadStopsDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    // The threadsafe style re-executes the binary, so the child runs the pool afresh before it
    // dies.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::promise<void> done;
            boost::asio::post(IoPool::shared().context(), [&] {
                assertMayBlock("Capture::start");
                done.set_value();
            });
            done.get_future().wait();
        },
        "Capture::start : appel bloquant sur le fil ovane.vaviri.io");
#endif
}

}  // namespace
}  // namespace vazodizovo
