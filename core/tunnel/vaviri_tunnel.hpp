#pragma once
// The agent's end of the relay connection: HELLO, SESSION, PEER, the end-to-end keys, consent,
// the receive loop, keep-alive, the send path with its back-pressure rule, closing and
// reconnecting. Every callback runs on the callback queue, holding the tunnel weakly.
//
// Always owned by a std::shared_ptr (std::make_shared): its handlers hold it weakly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/keypair.hpp"
#include "core/crypto/session_keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/proto_json.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/support/serial_queue.hpp"
#include "core/tunnel/keep_alive_clock.hpp"
#include "core/tunnel/reconnection.hpp"
#include "core/tunnel/retry_scheduler.hpp"
#include "core/tunnel/tunnel_transport.hpp"

namespace vazodizovo {

class VaviriTunnel : public std::enable_shared_from_this<VaviriTunnel> {
  public:
    enum class State { idle, connecting, awaitingSession, awaitingPeer, established, closed };
    enum class Consent { pending, granted, refused, forced };

    struct HelloAndKeypair {
        HelloPayload hello;
        Keypair keypair;
    };
    // Builds the HELLO and a fresh key pair for one connection attempt; may throw.
    using MakeHello = std::function<HelloAndKeypair()>;

    static constexpr double maxKeepAliveInterval = 15.0;
    static constexpr std::int64_t backpressureLimitBytes = 1048576;
    static constexpr std::size_t pingBookkeepingLimit = 64;
    static constexpr std::chrono::seconds pingMaxAge{120};
    static constexpr const char* sendQueueLabel = "ovane.vaviri.tunnel.send";
    static constexpr const char* keepAliveQueueLabel = "ovane.vaviri.tunnel.keepalive";
    static constexpr const char* callbackQueueLabel = "ovane.vaviri.tunnel.cb";

    // seed: a HELLO and key pair shown by hello() before the first attempt.
    VaviriTunnel(std::string url, MakeHello makeHello, std::optional<HelloAndKeypair> seed,
                 double keepAliveInterval, TransportFactory transport,
                 std::shared_ptr<KeepAliveClock> keepAliveClock,
                 std::shared_ptr<RetryScheduler> retryScheduler = nullptr, Backoff backoff = {});
    // Fixed HELLO: the given HELLO and pair for the first attempt; every later attempt gets a
    // fresh key pair and a copy of the HELLO carrying its public key.
    VaviriTunnel(std::string url, HelloPayload hello, Keypair keypair, double keepAliveInterval,
                 TransportFactory transport, std::shared_ptr<KeepAliveClock> keepAliveClock,
                 std::shared_ptr<RetryScheduler> retryScheduler = nullptr, Backoff backoff = {});
    ~VaviriTunnel();
    VaviriTunnel(const VaviriTunnel&) = delete;
    VaviriTunnel& operator=(const VaviriTunnel&) = delete;

    // Callbacks (set them before start(); each runs on the callback queue).
    void setOnSession(std::function<void(const SessionPayload&)> f);
    void setOnPeer(std::function<void(const PeerPayload&, const std::string& phrase)> f);
    void setOnSecureFrame(std::function<void(MsgType, std::uint8_t flags, const Bytes& plain)> f);
    void setOnConsentGranted(std::function<void()> f);
    void setOnRTT(std::function<void(double milliseconds)> f);
    void setOnClose(std::function<void(ErrorPtr)> f);
    void setOnDisconnected(std::function<void(ErrorPtr, double delaySeconds)> f);
    void setOnReconnected(std::function<void()> f);

    // From idle: first connection attempt, whose error is thrown. Otherwise nothing.
    void start();
    void close(ErrorPtr cause = nullptr);
    template <class E>
    void close(const E& cause) {
        close(std::make_exception_ptr(cause));
    }
    // Closes once every frame queued before this call has been handed to the transport.
    void closeAfterPendingWrites(ErrorPtr cause = nullptr);

    void grantConsent();
    void grantForcedConsent();
    void refuseConsent();

    // Send path.
    void send(const Frame& frame);
    bool sendDroppable(const Frame& frame);
    void sendSecure(MsgType type, std::uint8_t flags, ByteView plain);
    bool sendSecureDroppable(MsgType type, std::uint8_t flags, ByteView plain);
    template <class T>
    void sendSecureJSON(MsgType type, const T& value) {
        auto json = ProtoJSON::encode(value);
        sendSecure(type, 0, json);
    }

    // Read-only properties, each read under the lock.
    const std::string& url() const noexcept { return url_; }
    double keepAliveInterval() const noexcept { return keepAliveInterval_; }
    State state() const;
    Consent consent() const;
    std::optional<HelloPayload> hello() const;
    std::optional<SessionPayload> sessionInfo() const;
    std::shared_ptr<SessionKeys> keys() const;
    std::optional<std::string> fingerprint() const;
    int retryAttempt() const;
    std::uint64_t generation() const;
    std::int64_t pendingSendBytes() const;
    // The current connection's socket figures, when it has any.
    std::optional<SocketFigures> socketFigures() const;
    std::int64_t droppedByBackpressure() const;
    bool isBackpressured() const;
    std::uint64_t nextEcho() const;
    std::vector<std::uint64_t> pendingPingEchoes() const;

    // Replaces the wall clock used for ping bookkeeping (tests).
    void setWallClock(std::function<std::chrono::system_clock::time_point()> now);

    // The keep-alive tick: one ping, whatever the state.
    void sendPing();

  private:
    struct Callbacks {
        std::function<void(const SessionPayload&)> onSession;
        std::function<void(const PeerPayload&, const std::string&)> onPeer;
        std::function<void(MsgType, std::uint8_t, const Bytes&)> onSecureFrame;
        std::function<void()> onConsentGranted;
        std::function<void(double)> onRTT;
        std::function<void(ErrorPtr)> onClose;
        std::function<void(ErrorPtr, double)> onDisconnected;
        std::function<void()> onReconnected;
    };

    void connect(bool reconnection);
    void reconnect();
    void armReceive(const std::shared_ptr<TunnelTransport>& transport);
    void onReceived(const std::shared_ptr<TunnelTransport>& transport, ErrorPtr error,
                    TunnelInbound inbound);
    // False when the link ended while handling it (no further receive).
    bool dispatch(const Bytes& message);
    bool handleSession(const Frame& frame);
    void handlePeer(const Frame& frame);
    void handlePing(const Frame& frame);
    void handleSealed(const Frame& frame);
    void linkFailure(ErrorPtr cause);
    bool isCurrent(const std::shared_ptr<TunnelTransport>& transport) const;
    bool sendEncoded(OutboundMessage message, bool droppable);
    bool sendFrame(const Frame& frame, bool droppable);
    bool sendSealed(MsgType type, std::uint8_t flags, ByteView plain, bool droppable);
    void grant(Consent to);
    std::chrono::system_clock::time_point now() const;

    // Queues one callback; it reads the callback when it runs and only if the tunnel still lives.
    template <class Call>
    void deliver(Call call);

    const std::string url_;
    const MakeHello makeHello_;
    const double keepAliveInterval_;
    const TransportFactory makeTransport_;
    const std::shared_ptr<KeepAliveClock> keepAliveClock_;
    const std::shared_ptr<RetryScheduler> retryScheduler_;
    const Backoff backoff_;

    SerialQueue sendQueue_;
    SerialQueue keepAliveQueue_;
    SerialQueue callbackQueue_;

    mutable std::mutex lock_;
    Callbacks callbacks_;
    std::shared_ptr<TunnelTransport> transport_;
    State state_ = State::idle;
    std::optional<HelloPayload> hello_;
    std::optional<Keypair> keypair_;
    std::uint64_t generation_ = 0;
    std::optional<SessionPayload> sessionInfo_;
    bool reconnectPending_ = false;
    std::shared_ptr<SessionKeys> keys_;
    std::map<std::uint64_t, std::chrono::system_clock::time_point> pendingPings_;
    std::uint64_t nextEcho_ = 1;
    std::int64_t pendingSendBytes_ = 0;
    std::int64_t droppedByBackpressure_ = 0;
    Consent consent_ = Consent::pending;
    int attempt_ = 0;
    std::function<std::chrono::system_clock::time_point()> wallClock_;

    // Held from sealing until the frame is queued, so that sequence numbers reach the wire in
    // order. Never taken while lock_ is held.
    std::mutex sealLock_;
};

std::string_view rawValue(VaviriTunnel::State state) noexcept;
std::string_view rawValue(VaviriTunnel::Consent consent) noexcept;
constexpr bool allowsSharing(VaviriTunnel::Consent c) noexcept {
    return c == VaviriTunnel::Consent::granted || c == VaviriTunnel::Consent::forced;
}
// The interval actually used: positive values capped at 15 s; zero, negative or NaN give 15 s.
double clampedKeepAliveInterval(double requested) noexcept;

}  // namespace vazodizovo
