#include "core/media/picture_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vazodizovo {
namespace {

TEST(PicturePool, AtMostDepthOutAndAReturnedPictureComesBackFirst) {
    auto pool = std::make_shared<PicturePool>(64, 32, 3);
    std::vector<std::shared_ptr<I420Picture>> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(pool->acquire());
        ASSERT_NE(out.back(), nullptr);
        EXPECT_EQ(out.back()->width(), 64);
        EXPECT_EQ(out.back()->height(), 32);
    }
    EXPECT_EQ(pool->acquire(), nullptr);  // the consumer holds them all: the capture skips

    // The capture converts only what changed when it refills the picture that holds the last
    // one: the most recently returned picture must be the one given next.
    const I420Picture* first = out[0].get();
    const I420Picture* last = out[2].get();
    out[0].reset();
    out[2].reset();
    auto again = pool->acquire();
    EXPECT_EQ(again.get(), last);
    auto next = pool->acquire();
    EXPECT_EQ(next.get(), first);
    EXPECT_EQ(pool->acquire(), nullptr);
}

TEST(PicturePool, ADepthBelowOneIsOneAndAPictureMayOutliveItsPool) {
    auto pool = std::make_shared<PicturePool>(16, 16, 0);
    auto held = pool->acquire();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(pool->acquire(), nullptr);
    pool.reset();
    held->dataY()[0] = 1;  // still the holder's, and freed when it lets go
    held.reset();
}

}  // namespace
}  // namespace vazodizovo
