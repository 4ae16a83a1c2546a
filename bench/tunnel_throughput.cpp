// Sealed 200 KB VIDEO frames through the tunnel to the development relay on loopback, with a
// viewer draining them; and sealing alone, to see its share of the cost. Relay and viewer run in
// this process, so process CPU time covers all three ends.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/protocol/hello_payload.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"
#include "core/tunnel/websocket_transport.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

using namespace vazodizovo;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFrameSize = 200 * 1000;

void SealedVideoThroughRelay(benchmark::State& state) {
    dev::DevRelay relay({});
    relay.start();
    auto tunnel = std::make_shared<VaviriTunnel>(
        relay.agentUrl(),
        [] {
            Keypair kp;
            return VaviriTunnel::HelloAndKeypair{
                HelloPayload::make(HelloPayload::Anonymous{}, kp.publicKeyBase64URL(), {}), kp};
        },
        std::nullopt, 15.0, WebSocketTransport::factory(),
        std::make_shared<SystemKeepAliveClock>());
    tunnel->start();
    while (!tunnel->sessionInfo()) {
        std::this_thread::sleep_for(1ms);
    }
    dev::ViewerOptions o;
    o.relayUrl = relay.agentUrl();
    o.code = tunnel->sessionInfo()->code;
    o.pingEvery = 0ms;
    auto viewer = std::make_shared<dev::DevViewer>(o);
    viewer->start();
    if (!viewer->waitForWords(10s)) {
        state.SkipWithError("no PEER");
        return;
    }
    while (tunnel->state() != VaviriTunnel::State::established) {
        std::this_thread::sleep_for(1ms);
    }
    tunnel->grantConsent();
    const Bytes frame(kFrameSize, 0x5A);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        // Every frame goes: wait for room instead of counting refusals.
        while (!tunnel->sendSecureDroppable(MsgType::video, 0, frame)) {
            std::this_thread::sleep_for(50us);
        }
        ++sent;
    }
    viewer->waitUntil(
        [&](const dev::ViewerStats& s) {
            auto it = s.byType.find("video");
            return it != s.byType.end() && it->second.frames >= sent;
        },
        60s);
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * kFrameSize));
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    tunnel->close();
    viewer->close();
}
BENCHMARK(SealedVideoThroughRelay)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);

void SealOnly(benchmark::State& state) {
    Keypair agent, viewer;
    auto keys = agent.derive(viewer.publicBytes(),
                             std::string_view("6f1c2a7e-0b1d-4c55-9a3e-2f4b5c6d7e8f"));
    const Bytes frame(kFrameSize, 0x5A);
    for (auto _ : state) {
        auto message = keys->sealedMessage(MsgType::video, 0, Direction::agentToViewer, frame);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameSize));
}
BENCHMARK(SealOnly);

}  // namespace
