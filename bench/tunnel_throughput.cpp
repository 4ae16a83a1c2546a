// Sealed 200 KB VIDEO frames through the tunnel to the development relay on loopback, with a
// viewer draining them; and sealing alone, to see its share of the cost. Relay and viewer run in
// this process, so process CPU time covers all three ends.
// The tunnel's own send path (sealing, accounting, the send queue) is also measured against a
// transport that completes every write at once, next to a bare AES-256-GCM pass over the same
// bytes: the path's bytes per CPU second as a share of the cipher's is its overhead.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/protocol/hello_payload.hpp"
#include "core/protocol/proto_json.hpp"
#include "core/protocol/relay_payloads.hpp"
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
        std::nullopt, 15.0, WebSocketTransport::factory(), std::make_shared<SystemKeepAliveClock>(),
        VaviriTunnel::Callbacks{});
    tunnel->start();
    while (!tunnel->snapshot().sessionInfo) {
        std::this_thread::sleep_for(1ms);
    }
    dev::ViewerOptions o;
    o.relayUrl = relay.agentUrl();
    o.code = tunnel->snapshot().sessionInfo->code;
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

long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// A relay that answers HELLO with SESSION then PEER and writes everything at once.
class InstantTransport final : public TunnelTransport {
  public:
    InstantTransport(std::string viewerKey, std::string sessionID)
        : viewerKey_(std::move(viewerKey)), sessionID_(std::move(sessionID)) {}
    ~InstantTransport() override {
        for (auto& t : deliveries_) {
            t.join();
        }
    }
    void resume() override {}
    void send(OutboundMessage message, SendCompletion completion) override {
        bytes_ += message.size();
        completion(nullptr);
    }
    void receive(ReceiveHandler handler) override {
        Frame frame;
        if (step_ == 0) {
            SessionPayload session;
            session.sessionID = sessionID_;
            session.code = "123456";
            session.expiresIn = 600;
            frame = Frame(MsgType::session, 0, ProtoJSON::encode(session));
        } else if (step_ == 1) {
            PeerPayload peer;
            peer.sessionID = sessionID_;
            peer.pubkey = viewerKey_;
            peer.operatorName = "Camille";
            frame = Frame(MsgType::peer, 0, ProtoJSON::encode(peer));
        } else {
            waiting_ = std::move(handler);  // nothing more arrives
            return;
        }
        ++step_;
        deliveries_.emplace_back([handler = std::move(handler), message = frame.encode()] {
            handler(nullptr, TunnelInbound::binary(message));
        });
    }
    void cancel(bool) override {}
    void cancel(int, std::optional<std::string>) override {}
    int closeCode() const override { return 0; }
    std::optional<std::string> closeReason() const override { return std::nullopt; }

  private:
    std::string viewerKey_;
    std::string sessionID_;
    int step_ = 0;
    std::vector<std::thread> deliveries_;
    ReceiveHandler waiting_;
    std::atomic<std::uint64_t> bytes_{0};
};

void TunnelSendPath(benchmark::State& state) {
    Keypair viewer;
    const std::string sessionID = "6f1c2a7e-0b1d-4c55-9a3e-2f4b5c6d7e8f";
    auto tunnel = std::make_shared<VaviriTunnel>(
        "ws://127.0.0.1:1/ws/agent",
        [] {
            Keypair kp;
            return VaviriTunnel::HelloAndKeypair{
                HelloPayload::make(HelloPayload::Anonymous{}, kp.publicKeyBase64URL(), {}), kp};
        },
        std::nullopt, 15.0,
        [&](const std::string&) -> std::shared_ptr<TunnelTransport> {
            return std::make_shared<InstantTransport>(viewer.publicKeyBase64URL(), sessionID);
        },
        std::make_shared<SystemKeepAliveClock>(), VaviriTunnel::Callbacks{});
    tunnel->start();
    for (int i = 0; i < 5000 && tunnel->state() != VaviriTunnel::State::established; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    if (tunnel->state() != VaviriTunnel::State::established) {
        state.SkipWithError("no keys");
        return;
    }
    tunnel->grantConsent();
    const Bytes frame(kFrameSize, 0x5A);
    const long faults0 = minorFaults();
    for (auto _ : state) {
        // Refused while the send queue holds more than 1 MiB: wait for room without spinning,
        // which would count as the path's CPU time.
        while (!tunnel->sendSecureDroppable(MsgType::video, 0, frame)) {
            std::this_thread::sleep_for(20us);
        }
    }
    while (tunnel->pendingSendBytes() > 0) {
        std::this_thread::sleep_for(20us);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameSize));
    // Fresh pages touched per frame: the allocator's share of the cost.
    state.counters["page_faults_per_frame"] =
        double(minorFaults() - faults0) / double(std::max<std::int64_t>(1, state.iterations()));
    tunnel->close();
}
BENCHMARK(TunnelSendPath)->MeasureProcessCPUTime();

// The floor: one AES-256-GCM pass over the same bytes into a buffer allocated once.
void BareCipher(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    const std::uint8_t key[32] = {1, 2, 3};
    const std::uint8_t nonce[12] = {};
    const std::uint8_t aad[8] = {};
    const Bytes frame(kFrameSize, 0x5A);
    Bytes out(kFrameSize);
    std::uint8_t tag[16];
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr);
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
        EVP_EncryptUpdate(ctx, out.data(), &len, frame.data(), static_cast<int>(frame.size()));
        EVP_EncryptFinal_ex(ctx, nullptr, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameSize));
}
BENCHMARK(BareCipher)->MeasureProcessCPUTime();

}  // namespace
