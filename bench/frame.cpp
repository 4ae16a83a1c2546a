// Frame encoding of the largest payload a frame may carry: one reservation, one copy.
#include <benchmark/benchmark.h>

#include "core/protocol/frame.hpp"

namespace {

using vazodizovo::Bytes;
using vazodizovo::Frame;
using vazodizovo::MsgType;

// Times encoding alone: the largest-payload frame is built once, outside the loop, so each
// iteration measures only encode() making a fresh wire buffer.
void encodeLargestFrame(benchmark::State& state) {
    Frame frame(MsgType::video, 0, Bytes(Frame::maxPayload, 0x5A));
    for (auto _ : state) {
        Bytes wire = frame.encode();
        benchmark::DoNotOptimize(wire.data());
        // Makes the written buffer count as used, so the compiler cannot drop the encoding.
        benchmark::ClobberMemory();
    }
    // Throughput counts payload bytes only, not the header.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(Frame::maxPayload));
}
BENCHMARK(encodeLargestFrame)->Unit(benchmark::kMicrosecond);

void decodeLargestFrame(benchmark::State& state) {
    // Encoded once before the loop, so only decode() is timed.
    Bytes wire = Frame(MsgType::video, 0, Bytes(Frame::maxPayload, 0x5A)).encode();
    for (auto _ : state) {
        Frame frame = Frame::decode(wire);
        benchmark::DoNotOptimize(frame.payload.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(Frame::maxPayload));
}
BENCHMARK(decodeLargestFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
