#pragma once
// Hands the newest screen frame from the thread that receives it (PipeWire's) to the capture
// thread. The producer copies into a spare buffer and never waits for the consumer; the
// consumer swaps the newest frame out and keeps it, so a still screen can be delivered again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace vazodizovo {

struct RawFrame {
    enum class Layout { bgrx, rgbx };  // bytes in memory: B G R x, or R G B x
    int width = 0;
    int height = 0;
    int stride = 0;
    Layout layout = Layout::bgrx;
    std::int64_t capturedMicros = 0;  // steady clock
    std::vector<std::uint8_t> bytes;
};

class FrameHandoff {
  public:
    // Producer side: copies `height` rows of `width` 4-byte pixels.
    void put(const std::uint8_t* data, int width, int height, int stride, RawFrame::Layout layout,
             std::int64_t capturedMicros) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            return;
        }
        RawFrame& f = incoming_;
        f.width = width;
        f.height = height;
        f.stride = width * 4;
        f.layout = layout;
        f.capturedMicros = capturedMicros;
        f.bytes.resize(std::size_t(f.stride) * height);
        // Copied under the lock: the consumer swaps this buffer out, never reads it in place.
        for (int y = 0; y < height; ++y) {
            std::memcpy(f.bytes.data() + std::size_t(y) * f.stride, data + std::size_t(y) * stride,
                        std::size_t(f.stride));
        }
        fresh_ = true;
        lock.unlock();
        wake_.notify_one();
    }

    // Either side: wakes the consumer for something else (a request, a failure, a stop).
    void poke() {
        {
            std::lock_guard lock(mutex_);
            poked_ = true;
        }
        wake_.notify_one();
    }

    // Ends the hand-off: later frames are dropped and waits return at once.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
    }

    // Consumer side: waits until a fresh frame, a poke or a close, at most until `deadline`.
    // Returns whether a fresh frame is waiting.
    bool wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, deadline, [&] { return fresh_ || poked_ || closed_; });
        poked_ = false;
        return fresh_;
    }

    // Consumer side: swaps the newest frame into `frame` (its old buffer is reused). False
    // when nothing new came since the last take.
    bool take(RawFrame& frame) {
        std::lock_guard lock(mutex_);
        if (!fresh_) {
            return false;
        }
        std::swap(frame, incoming_);
        fresh_ = false;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    RawFrame incoming_;
    bool fresh_ = false;
    bool poked_ = false;
    bool closed_ = false;
};

}  // namespace vazodizovo
