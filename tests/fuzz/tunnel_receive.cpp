// The tunnel's receive path on arbitrary input: a sequence of messages delivered by a minimal
// in-memory transport, in any order and of any kind. The tunnel must end with an error or
// ignore the message, never crash or hang.
//
// Input: records of [kind byte][length, 2 bytes big-endian][bytes]. Kind bit 0-1: 0 binary,
// 1 text, 2 other, 3 a relay close (the code is the first two bytes). Kind bit 7 first delivers
// a valid SESSION and PEER so that sealed frames reach the opening code.
#include <cstdint>
#include <mutex>

#include "core/crypto/keypair.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"

using namespace vazodizovo;

namespace {

class InMemoryTransport : public TunnelTransport {
  public:
    void resume() override {}
    void send(OutboundMessage, SendCompletion completion) override {
        if (completion) {
            completion(nullptr);
        }
    }
    void receive(ReceiveHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void cancel(bool) override {}
    void cancel(int, std::optional<std::string>) override {}
    int closeCode() const override {
        std::lock_guard lock(mutex_);
        return code_;
    }
    std::optional<std::string> closeReason() const override { return std::string("fuzz"); }

    bool deliver(ErrorPtr error, TunnelInbound inbound, int code = 0) {
        ReceiveHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::exchange(handler_, nullptr);
            code_ = code;
        }
        if (!handler) {
            return false;
        }
        handler(std::move(error), std::move(inbound));
        return true;
    }

  private:
    mutable std::mutex mutex_;
    ReceiveHandler handler_;
    int code_ = 0;
};

class NoClock : public KeepAliveClock {
  public:
    void schedule(double, const SerialQueue&, std::function<void()>) override {}
    void cancel() override {}
};

const Keypair& viewer() {
    static const Keypair k(Bytes(32, 0x42));
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto transport = std::make_shared<InMemoryTransport>();
    auto tunnel = std::make_shared<VaviriTunnel>(
        "ws://fuzz/ws/agent",
        [] {
            Keypair kp(Bytes(32, 0x17));
            return VaviriTunnel::HelloAndKeypair{
                HelloPayload::make(HelloPayload::Anonymous{}, kp.publicKeyBase64URL(), {}), kp};
        },
        std::nullopt, 15.0, [transport](const std::string&) { return transport; },
        std::make_shared<NoClock>(), VaviriTunnel::Callbacks{});
    tunnel->start();
    std::size_t i = 0;
    if (size > 0 && (data[0] & 0x80)) {
        const std::string id = "6f1c2a7e-0b1d-4c55-9a3e-2f4b5c6d7e8f";
        SessionPayload s{id, "123456", 60};
        transport->deliver(nullptr, TunnelInbound::binary(
                                        Frame(MsgType::session, 0, ProtoJSON::encode(s)).encode()));
        PeerPayload p;
        p.sessionID = id;
        p.pubkey = viewer().publicKeyBase64URL();
        transport->deliver(
            nullptr, TunnelInbound::binary(Frame(MsgType::peer, 0, ProtoJSON::encode(p)).encode()));
    }
    while (i + 3 <= size) {
        std::uint8_t kind = data[i];
        std::size_t len = (std::size_t{data[i + 1]} << 8) | data[i + 2];
        i += 3;
        len = std::min(len, size - i);
        Bytes bytes(data + i, data + i + len);
        i += len;
        bool armed = true;
        switch (kind & 3) {
            case 0:
                armed = transport->deliver(nullptr, TunnelInbound::binary(std::move(bytes)));
                break;
            case 1:
                armed = transport->deliver(nullptr, TunnelInbound::text());
                break;
            case 2:
                armed = transport->deliver(nullptr, TunnelInbound::other());
                break;
            case 3: {
                int code = bytes.size() >= 2 ? (bytes[0] << 8 | bytes[1]) : 0;
                armed = transport->deliver(std::make_exception_ptr(NetworkError("fuzz")), {}, code);
                break;
            }
        }
        if (!armed) {
            break;  // the link has ended: nothing more is read
        }
    }
    tunnel->close();
    return 0;
}
