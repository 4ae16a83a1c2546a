#pragma once
// The agent's end of the relay connection: HELLO, SESSION, PEER, the end-to-end keys, consent,
// the receive loop, keep-alive, the send path with its back-pressure rule, closing and
// reconnecting. It speaks the wire's vocabulary only (close reasons and codes); what a cause means
// to the person, and whether it is worth a reconnection, is its owner's (the retry policy).
// Every callback runs on the callback queue, holding the tunnel weakly.
//
// Always owned by a std::shared_ptr (std::make_shared): its handlers hold it weakly.
// vaviri_tunnel.cpp: construction, state, consent, closing and reconnecting;
// tunnel_receive.cpp: the receive loop, frame dispatch and keep-alive; tunnel_send.cpp: the send
// path.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/keypair.hpp"
#include "core/crypto/session_keys.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/proto_json.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/support/serial_queue.hpp"
#include "core/tunnel/close_reason.hpp"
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

    // What the owner hears, given once at construction. Each runs on the callback queue, in the
    // order it was queued and only while the tunnel lives; any may be left empty.
    struct Callbacks {
        // SESSION accepted.
        std::function<void(const SessionPayload&)> onSession;
        // PEER accepted and keys derived; the four-word phrase.
        std::function<void(const PeerPayload&, const std::string& phrase)> onPeer;
        // A sealed frame was opened.
        std::function<void(MsgType, std::uint8_t flags, const Bytes& plain)> onSecureFrame;
        // Consent went from pending to granted or forced.
        std::function<void()> onConsentGranted;
        // A keep-alive round trip.
        std::function<void(double milliseconds)> onRTT;
        // Closed for good; nothing follows.
        std::function<void(ErrorPtr cause)> onClose;
        // The link dropped and a reconnection is scheduled in that many seconds.
        std::function<void(ErrorPtr cause, double delaySeconds)> onDisconnected;
        // After a reconnection, the relay has issued a new SESSION.
        std::function<void()> onReconnected;
    };

    // What the tunnel holds, read under its lock at one instant.
    struct Snapshot {
        State state = State::idle;
        Consent consent = Consent::pending;
        std::optional<HelloPayload> hello;
        std::optional<SessionPayload> sessionInfo;
        std::shared_ptr<SessionKeys> keys;
        std::optional<std::string> fingerprint;  // the phrase of `keys`
        int retryAttempt = 0;                    // link failures retried since the last SESSION
        std::uint64_t generation = 0;            // connection attempts made
        std::int64_t pendingSendBytes = 0;
        std::int64_t droppedByBackpressure = 0;
        bool backpressured = false;
        std::uint64_t nextEcho = 1;
        std::vector<std::uint64_t> pendingPingEchoes;
    };

    // seed: a HELLO and key pair shown by the snapshot before the first attempt. A retry plan
    // with a scheduler and no policy is refused (std::invalid_argument).
    VaviriTunnel(std::string url, MakeHello makeHello, std::optional<HelloAndKeypair> seed,
                 double keepAliveInterval, TransportFactory transport,
                 std::shared_ptr<KeepAliveClock> keepAliveClock, Callbacks callbacks,
                 RetryPlan retry = {});
    // Fixed HELLO: the given HELLO and pair for the first attempt; every later attempt gets a
    // fresh key pair and a copy of the HELLO carrying its public key.
    VaviriTunnel(std::string url, HelloPayload hello, Keypair keypair, double keepAliveInterval,
                 TransportFactory transport, std::shared_ptr<KeepAliveClock> keepAliveClock,
                 Callbacks callbacks, RetryPlan retry = {});
    ~VaviriTunnel();
    VaviriTunnel(const VaviriTunnel&) = delete;
    VaviriTunnel& operator=(const VaviriTunnel&) = delete;

    // From idle: first connection attempt, whose error is thrown. Otherwise nothing.
    void start();
    // Closes for good (once: closing again does nothing and onClose is called once). With a
    // reason the relay is told its code and text; without, the connection goes away (1001).
    // onClose receives `cause`, or LocalClose(reason) when only a reason is given.
    void close(std::optional<CloseReason> reason, ErrorPtr cause);
    void close(ErrorPtr cause = nullptr) { close(std::nullopt, std::move(cause)); }
    void close(CloseReason reason) { close(reason, nullptr); }
    // The same, once every frame queued before this call has been handed to the transport.
    void closeAfterPendingWrites(std::optional<CloseReason> reason, ErrorPtr cause);
    void closeAfterPendingWrites(CloseReason reason) { closeAfterPendingWrites(reason, nullptr); }

    void grantConsent();
    void grantForcedConsent();
    // Closes with fingerprintRejected (4403) unless consent was already refused.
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

    const std::string& url() const noexcept { return url_; }
    double keepAliveInterval() const noexcept { return keepAliveInterval_; }
    Snapshot snapshot() const;
    // The reads made on every message or picture, without copying a snapshot.
    State state() const;
    Consent consent() const;
    std::int64_t pendingSendBytes() const;
    // The current connection's socket figures, when it has any (asks the transport: not under
    // the lock).
    std::optional<SocketFigures> socketFigures() const;

    // Replaces the wall clock used for ping bookkeeping (tests).
    void setWallClock(std::function<std::chrono::system_clock::time_point()> now);

    // The keep-alive tick: one ping, whatever the state.
    void sendPing();

  private:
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
    // Why a connection ended: the relay's close code and reason whenever it sent a close frame,
    // whichever of a read or a write noticed the end first; the library's error otherwise.
    static ErrorPtr linkCause(const TunnelTransport& transport, ErrorPtr error);

    // Queues one call of the owner's callbacks; it runs only if the tunnel still lives.
    void deliver(std::function<void(const Callbacks&)> call);

    const std::string url_;
    const MakeHello makeHello_;
    const double keepAliveInterval_;
    const TransportFactory makeTransport_;
    const std::shared_ptr<KeepAliveClock> keepAliveClock_;
    const Callbacks callbacks_;
    const RetryPlan retry_;

    SerialQueue sendQueue_;
    SerialQueue keepAliveQueue_;
    SerialQueue callbackQueue_;

    mutable std::mutex lock_;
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
