/*
 * Checks FrameHandoff between a producer thread that puts frames and a consumer that waits and
 * takes them. The first test puts 200 padded frames, each filled with its own stamp. Every taken
 * frame must be packed, uniform and newer than the last, though frames may be skipped. The second
 * test checks that close() ends a long wait early and that a later put leaves nothing to take.
 */
#include "core/media/frame_handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// The producer stands for PipeWire's thread: it never waits for the consumer, and every frame
// the consumer takes is whole (one value throughout) and newer than the last.
TEST(FrameHandoff, TheConsumerTakesWholeFramesNewestFirst) {
    FrameHandoff handoff;
    // 16 bytes of padding per row: a taken frame must come back at 256 bytes a row, 12,288 bytes
    // in all.
    constexpr int w = 64, h = 48, stride = w * 4 + 16;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::vector<std::uint8_t> source(std::size_t(stride) * h);
        for (int value = 1; value <= 200; ++value) {
            std::fill(source.begin(), source.end(), std::uint8_t(value));
            handoff.put(source.data(), w, h, stride, RawFrame::Layout::bgrx, value);
        }
        done = true;
        handoff.poke();
    });
    RawFrame frame;
    std::int64_t last = 0;
    int taken = 0;
    while (!done || taken == 0 || last < 200) {
        handoff.wait(std::chrono::steady_clock::now() + 100ms);
        if (!handoff.take(frame)) {
            if (done && last == 200) {
                break;
            }
            continue;
        }
        ++taken;
        ASSERT_EQ(frame.width, w);
        ASSERT_EQ(frame.stride, w * 4);  // rows packed on the way
        ASSERT_EQ(frame.bytes.size(), std::size_t(w * 4 * h));
        EXPECT_GT(frame.capturedMicros, last);
        last = frame.capturedMicros;
        for (auto b : frame.bytes) {
            // Every byte equals the stamp, so a frame mixed from two puts would fail here.
            ASSERT_EQ(b, std::uint8_t(last));
        }
    }
    producer.join();
    EXPECT_EQ(last, 200);
    EXPECT_FALSE(handoff.take(frame));
}

TEST(FrameHandoff, ACloseEndsWaitsAndDropsLaterFrames) {
    FrameHandoff handoff;
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        handoff.close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handoff.wait(t0 + 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    closer.join();
    std::uint8_t pixel[4] = {};
    handoff.put(pixel, 1, 1, 4, RawFrame::Layout::bgrx, 1);
    RawFrame frame;
    EXPECT_FALSE(handoff.take(frame));
}

}  // namespace
}  // namespace vazodizovo
