#include "core/tunnel/vaviri_tunnel.hpp"

#include <cmath>
#include <stdexcept>

#include "core/crypto/fingerprint_words.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/base64url.hpp"
#include "core/tunnel/close_reason.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

std::string_view rawValue(VaviriTunnel::State state) noexcept {
    switch (state) {
        case VaviriTunnel::State::idle:
            return "idle";
        case VaviriTunnel::State::connecting:
            return "connecting";
        case VaviriTunnel::State::awaitingSession:
            return "awaitingSession";
        case VaviriTunnel::State::awaitingPeer:
            return "awaitingPeer";
        case VaviriTunnel::State::established:
            return "established";
        case VaviriTunnel::State::closed:
            return "closed";
    }
    return "closed";
}

std::string_view rawValue(VaviriTunnel::Consent consent) noexcept {
    switch (consent) {
        case VaviriTunnel::Consent::pending:
            return "pending";
        case VaviriTunnel::Consent::granted:
            return "granted";
        case VaviriTunnel::Consent::refused:
            return "refused";
        case VaviriTunnel::Consent::forced:
            return "forced";
    }
    return "pending";
}

double clampedKeepAliveInterval(double requested) noexcept {
    if (!(requested > 0)) {  // zero, negative, NaN
        return VaviriTunnel::maxKeepAliveInterval;
    }
    return std::min(requested, VaviriTunnel::maxKeepAliveInterval);
}

namespace {

VaviriTunnel::MakeHello fixedHello(HelloPayload hello, Keypair keypair) {
    struct Shared {
        std::mutex lock;
        bool first = true;
        HelloPayload hello;
        Keypair keypair;
    };
    auto shared = std::make_shared<Shared>();
    shared->hello = std::move(hello);
    shared->keypair = std::move(keypair);
    return [shared]() -> VaviriTunnel::HelloAndKeypair {
        {
            std::lock_guard lock(shared->lock);
            if (std::exchange(shared->first, false)) {
                return {shared->hello, shared->keypair};
            }
        }
        Keypair fresh;
        HelloPayload copy = shared->hello;
        copy.pubkey = fresh.publicKeyBase64URL();
        return {std::move(copy), std::move(fresh)};
    };
}

bool isConsentGated(MsgType type) {
    return type == MsgType::mediaConfig || type == MsgType::video;
}

// Why a connection ended: the relay's close code and reason whenever it sent a close frame,
// whichever of a read or a write noticed the end first; the library's error otherwise.
ErrorPtr linkCause(const TunnelTransport& transport, ErrorPtr error) {
    if (int code = transport.closeCode(); code != 0) {
        return std::make_exception_ptr(TunnelError::closed(code, transport.closeReason()));
    }
    return error;
}

}  // namespace

VaviriTunnel::VaviriTunnel(std::string url, MakeHello makeHello,
                           std::optional<HelloAndKeypair> seed, double keepAliveInterval,
                           TransportFactory transport,
                           std::shared_ptr<KeepAliveClock> keepAliveClock,
                           std::shared_ptr<RetryScheduler> retryScheduler, Backoff backoff)
    : url_(std::move(url)),
      makeHello_(std::move(makeHello)),
      keepAliveInterval_(clampedKeepAliveInterval(keepAliveInterval)),
      makeTransport_(std::move(transport)),
      keepAliveClock_(keepAliveClock ? std::move(keepAliveClock)
                                     : std::make_shared<SystemKeepAliveClock>()),
      retryScheduler_(std::move(retryScheduler)),
      backoff_(std::move(backoff)),
      sendQueue_(sendQueueLabel),
      keepAliveQueue_(keepAliveQueueLabel),
      callbackQueue_(callbackQueueLabel) {
    if (seed) {
        hello_ = std::move(seed->hello);
        keypair_ = std::move(seed->keypair);
    }
}

VaviriTunnel::VaviriTunnel(std::string url, HelloPayload hello, Keypair keypair,
                           double keepAliveInterval, TransportFactory transport,
                           std::shared_ptr<KeepAliveClock> keepAliveClock,
                           std::shared_ptr<RetryScheduler> retryScheduler, Backoff backoff)
    : VaviriTunnel(std::move(url), fixedHello(hello, keypair), HelloAndKeypair{hello, keypair},
                   keepAliveInterval, std::move(transport), std::move(keepAliveClock),
                   std::move(retryScheduler), std::move(backoff)) {}

VaviriTunnel::~VaviriTunnel() {
    // Dropped without close(): stop the timers and do not leave the connection open.
    keepAliveClock_->cancel();
    if (retryScheduler_) {
        retryScheduler_->cancel();
    }
    if (transport_) {
        transport_->cancel(false);
    }
}

// Callbacks ------------------------------------------------------------------------------------

template <class Call>
void VaviriTunnel::deliver(Call call) {
    callbackQueue_.post([weak = weak_from_this(), call = std::move(call)]() mutable {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        Callbacks callbacks;
        {
            std::lock_guard lock(self->lock_);
            callbacks = self->callbacks_;
        }
        call(callbacks);
    });
}

void VaviriTunnel::setOnSession(std::function<void(const SessionPayload&)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onSession = std::move(f);
}
void VaviriTunnel::setOnPeer(std::function<void(const PeerPayload&, const std::string&)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onPeer = std::move(f);
}
void VaviriTunnel::setOnSecureFrame(std::function<void(MsgType, std::uint8_t, const Bytes&)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onSecureFrame = std::move(f);
}
void VaviriTunnel::setOnConsentGranted(std::function<void()> f) {
    std::lock_guard lock(lock_);
    callbacks_.onConsentGranted = std::move(f);
}
void VaviriTunnel::setOnRTT(std::function<void(double)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onRTT = std::move(f);
}
void VaviriTunnel::setOnClose(std::function<void(ErrorPtr)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onClose = std::move(f);
}
void VaviriTunnel::setOnDisconnected(std::function<void(ErrorPtr, double)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onDisconnected = std::move(f);
}
void VaviriTunnel::setOnReconnected(std::function<void()> f) {
    std::lock_guard lock(lock_);
    callbacks_.onReconnected = std::move(f);
}

// Properties -----------------------------------------------------------------------------------

VaviriTunnel::State VaviriTunnel::state() const {
    std::lock_guard lock(lock_);
    return state_;
}
VaviriTunnel::Consent VaviriTunnel::consent() const {
    std::lock_guard lock(lock_);
    return consent_;
}
std::optional<HelloPayload> VaviriTunnel::hello() const {
    std::lock_guard lock(lock_);
    return hello_;
}
std::optional<SessionPayload> VaviriTunnel::sessionInfo() const {
    std::lock_guard lock(lock_);
    return sessionInfo_;
}
std::shared_ptr<SessionKeys> VaviriTunnel::keys() const {
    std::lock_guard lock(lock_);
    return keys_;
}
std::optional<std::string> VaviriTunnel::fingerprint() const {
    auto k = keys();
    if (!k) {
        return std::nullopt;
    }
    return FingerprintWords::text(k->fingerprintBytes());
}
int VaviriTunnel::retryAttempt() const {
    std::lock_guard lock(lock_);
    return attempt_;
}
std::uint64_t VaviriTunnel::generation() const {
    std::lock_guard lock(lock_);
    return generation_;
}
std::int64_t VaviriTunnel::pendingSendBytes() const {
    std::lock_guard lock(lock_);
    return pendingSendBytes_;
}
std::optional<SocketFigures> VaviriTunnel::socketFigures() const {
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        transport = transport_;
    }
    return transport ? transport->socketFigures() : std::nullopt;
}
std::int64_t VaviriTunnel::droppedByBackpressure() const {
    std::lock_guard lock(lock_);
    return droppedByBackpressure_;
}
bool VaviriTunnel::isBackpressured() const {
    std::lock_guard lock(lock_);
    return pendingSendBytes_ > backpressureLimitBytes;
}
std::uint64_t VaviriTunnel::nextEcho() const {
    std::lock_guard lock(lock_);
    return nextEcho_;
}
std::vector<std::uint64_t> VaviriTunnel::pendingPingEchoes() const {
    std::lock_guard lock(lock_);
    std::vector<std::uint64_t> out;
    for (const auto& [echo, sent] : pendingPings_) {
        out.push_back(echo);
    }
    return out;
}
void VaviriTunnel::setWallClock(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(lock_);
    wallClock_ = std::move(clock);
}
std::chrono::system_clock::time_point VaviriTunnel::now() const {
    // Called under lock_: the clock is a plain function, not a call out of the tunnel.
    return wallClock_ ? wallClock_() : std::chrono::system_clock::now();
}

// Connecting -----------------------------------------------------------------------------------

void VaviriTunnel::start() {
    {
        std::lock_guard lock(lock_);
        if (state_ != State::idle) {
            return;
        }
        state_ = State::connecting;
    }
    connect(false);
}

void VaviriTunnel::connect(bool reconnection) {
    auto [hello, keypair] = makeHello_();
    // Encoded before anything changes, so that a HELLO that cannot be written leaves no
    // half-made connection behind.
    Bytes helloJSON = ProtoJSON::encode(hello);
    {
        std::lock_guard lock(lock_);
        if (state_ != State::connecting) {
            return;  // closed while the HELLO was being built
        }
        ++generation_;
        hello_ = std::move(hello);
        keypair_ = std::move(keypair);
        keys_.reset();
        sessionInfo_.reset();
        consent_ = Consent::pending;
        state_ = State::awaitingSession;
        // Set with the state, so that a SESSION arriving at once still counts as the
        // reconnection's.
        reconnectPending_ = reconnection;
    }
    auto transport = makeTransport_(url_);
    {
        std::lock_guard lock(lock_);
        if (state_ == State::closed) {
            transport.reset();
        } else {
            transport_ = transport;
        }
    }
    if (!transport) {
        return;
    }
    transport->resume();
    sendFrame(Frame(MsgType::hello, 0, std::move(helloJSON)), false);
    armReceive(transport);
    keepAliveClock_->schedule(keepAliveInterval_, keepAliveQueue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->sendPing();
        }
    });
}

void VaviriTunnel::reconnect() {
    {
        std::lock_guard lock(lock_);
        if (state_ != State::connecting) {
            return;
        }
    }
    try {
        connect(true);
    } catch (...) {
        auto error = std::current_exception();
        {
            std::lock_guard lock(lock_);
            state_ = State::closed;
        }
        keepAliveClock_->cancel();
        deliver([error](Callbacks& c) {
            if (c.onClose) {
                c.onClose(error);
            }
        });
    }
}

// Receiving ------------------------------------------------------------------------------------

bool VaviriTunnel::isCurrent(const std::shared_ptr<TunnelTransport>& transport) const {
    std::lock_guard lock(lock_);
    return transport && transport == transport_;
}

void VaviriTunnel::armReceive(const std::shared_ptr<TunnelTransport>& transport) {
    // The handler holds the transport weakly too: a transport keeps its handler until it runs.
    std::weak_ptr<TunnelTransport> weakTransport = transport;
    transport->receive(
        [weak = weak_from_this(), weakTransport](ErrorPtr error, TunnelInbound inbound) {
            auto self = weak.lock();
            auto t = weakTransport.lock();
            if (self && t) {
                self->onReceived(t, std::move(error), std::move(inbound));
            }
        });
}

void VaviriTunnel::onReceived(const std::shared_ptr<TunnelTransport>& transport, ErrorPtr error,
                              TunnelInbound inbound) {
    // A connection that was replaced or closed has nothing more to say.
    if (!isCurrent(transport)) {
        return;
    }
    if (error) {
        linkFailure(linkCause(*transport, std::move(error)));
        return;
    }
    switch (inbound.kind) {
        case TunnelInbound::Kind::text:
            linkFailure(std::make_exception_ptr(TunnelError::textMessageReceived()));
            return;
        case TunnelInbound::Kind::other:
            break;
        case TunnelInbound::Kind::binary:
            if (!dispatch(inbound.data)) {
                return;
            }
            break;
    }
    if (isCurrent(transport)) {
        armReceive(transport);
    }
}

bool VaviriTunnel::dispatch(const Bytes& message) {
    try {
        Frame frame = Frame::decode(message);
        switch (frame.msgType) {
            case MsgType::hello:
                throw TunnelError::unexpected(MsgType::hello, std::string(rawValue(state())));
            case MsgType::session:
                return handleSession(frame);
            case MsgType::peer: {
                auto s = state();
                if (s == State::established || s == State::closed) {
                    throw TunnelError::unexpected(MsgType::peer, std::string(rawValue(s)));
                }
                handlePeer(frame);
                return true;
            }
            case MsgType::ping:
                handlePing(frame);
                return true;
            default:
                handleSealed(frame);
                return true;
        }
    } catch (...) {
        linkFailure(std::current_exception());
        return false;
    }
}

bool VaviriTunnel::handleSession(const Frame& frame) {
    auto payload = ProtoJSON::decode<SessionPayload>(frame.payload);
    if (!payload.hasWellFormedCode()) {
        close(SessionEnding::protocolMismatch());
        return false;
    }
    bool reconnected;
    {
        std::lock_guard lock(lock_);
        attempt_ = 0;
        reconnected = std::exchange(reconnectPending_, false);
        sessionInfo_ = payload;
        if (state_ == State::awaitingSession || state_ == State::awaitingPeer) {
            state_ = State::awaitingPeer;
        }
    }
    if (reconnected) {
        deliver([](Callbacks& c) {
            if (c.onReconnected) {
                c.onReconnected();
            }
        });
    }
    deliver([payload](Callbacks& c) {
        if (c.onSession) {
            c.onSession(payload);
        }
    });
    return true;
}

void VaviriTunnel::handlePeer(const Frame& frame) {
    auto payload = ProtoJSON::decode<PeerPayload>(frame.payload);
    auto peerKey = base64url::decode(payload.pubkey);
    if (!peerKey || peerKey->size() != Keypair::keySize) {
        throw TunnelError::peerKeyInvalid();
    }
    std::optional<Keypair> keypair;
    {
        std::lock_guard lock(lock_);
        keypair = keypair_;
    }
    if (!keypair) {
        throw TunnelError::notEstablished();
    }
    auto salt = SessionKeys::rawUUID(payload.sessionID);
    if (!salt) {
        throw ProtoError::badKeyLength();
    }
    std::shared_ptr<SessionKeys> keys;
    try {
        keys = keypair->derive(*peerKey, ByteView(salt->data(), salt->size()));
    } catch (const ProtoError& e) {
        // With a well-formed salt, a refused length means the key itself was refused.
        if (e.kind() == ProtoError::Case::badKeyLength) {
            throw TunnelError::peerKeyInvalid();
        }
        throw;
    }
    {
        std::lock_guard lock(lock_);
        if (state_ == State::closed || state_ == State::connecting) {
            return;
        }
        keys_ = keys;
        state_ = State::established;
    }
    auto phrase = FingerprintWords::text(keys->fingerprintBytes());
    deliver([payload, phrase](Callbacks& c) {
        if (c.onPeer) {
            c.onPeer(payload, phrase);
        }
    });
}

void VaviriTunnel::handlePing(const Frame& frame) {
    if (frame.payload.size() < 8) {
        return;  // unreadable: no answer, the link stays up
    }
    std::uint64_t echo = Heartbeat::echo(frame);
    if (!Heartbeat::isPong(frame)) {
        send(Heartbeat::pong(echo));
        return;
    }
    std::optional<double> rtt;
    {
        std::lock_guard lock(lock_);
        auto it = pendingPings_.find(echo);
        if (it != pendingPings_.end()) {
            rtt = std::chrono::duration<double, std::milli>(now() - it->second).count();
            pendingPings_.erase(it);
        }
    }
    if (rtt) {
        deliver([ms = *rtt](Callbacks& c) {
            if (c.onRTT) {
                c.onRTT(ms);
            }
        });
    }
}

void VaviriTunnel::handleSealed(const Frame& frame) {
    std::shared_ptr<SessionKeys> keys;
    {
        std::lock_guard lock(lock_);
        keys = keys_;
    }
    if (!keys) {
        throw TunnelError::notEstablished();
    }
    auto header = Frame::header(frame.msgType, frame.flags, frame.payload.size());
    Bytes plain = keys->open(Direction::viewerToAgent, header, frame.payload);
    deliver([type = frame.msgType, flags = frame.flags, plain = std::move(plain)](Callbacks& c) {
        if (c.onSecureFrame) {
            c.onSecureFrame(type, flags, plain);
        }
    });
}

// Keep-alive -----------------------------------------------------------------------------------

void VaviriTunnel::sendPing() {
    std::uint64_t echo;
    {
        std::lock_guard lock(lock_);
        echo = nextEcho_++;
        auto t = now();
        pendingPings_[echo] = t;
        if (pendingPings_.size() > pingBookkeepingLimit) {
            std::erase_if(pendingPings_,
                          [&](const auto& entry) { return !(entry.second > t - pingMaxAge); });
        }
    }
    send(Heartbeat::ping(echo));
}

// Consent --------------------------------------------------------------------------------------

void VaviriTunnel::grant(Consent to) {
    {
        std::lock_guard lock(lock_);
        if (consent_ != Consent::pending) {
            return;
        }
        consent_ = to;
    }
    deliver([](Callbacks& c) {
        if (c.onConsentGranted) {
            c.onConsentGranted();
        }
    });
}

void VaviriTunnel::grantConsent() {
    grant(Consent::granted);
}
void VaviriTunnel::grantForcedConsent() {
    grant(Consent::forced);
}

void VaviriTunnel::refuseConsent() {
    {
        std::lock_guard lock(lock_);
        if (std::exchange(consent_, Consent::refused) == Consent::refused) {
            return;
        }
    }
    close(SessionEnding::fingerprintRejected());
}

// Ending ---------------------------------------------------------------------------------------

void VaviriTunnel::close(ErrorPtr cause) {
    keepAliveClock_->cancel();
    if (retryScheduler_) {
        retryScheduler_->cancel();
    }
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        if (std::exchange(state_, State::closed) == State::closed) {
            return;
        }
        transport = std::exchange(transport_, nullptr);
    }
    if (transport) {
        std::optional<CloseReason> wire;
        if (cause) {
            try {
                std::rethrow_exception(cause);
            } catch (const SessionEnding& ending) {
                wire = ending.wireReason();
            } catch (...) {
            }
        }
        if (wire) {
            transport->cancel(closeCode(*wire), std::string(rawValue(*wire)));
        } else {
            transport->cancel(false);
        }
    }
    deliver([cause](Callbacks& c) {
        if (c.onClose) {
            c.onClose(cause);
        }
    });
}

void VaviriTunnel::closeAfterPendingWrites(ErrorPtr cause) {
    // Held strongly: an owner may let go of the tunnel as soon as this returns, and the frames
    // queued before must still go out, followed by this close rather than a bare going-away.
    sendQueue_.post([self = shared_from_this(), cause] { self->close(cause); });
}

void VaviriTunnel::linkFailure(ErrorPtr cause) {
    keepAliveClock_->cancel();
    bool mayRetry = retryScheduler_ && ReconnectDecision::intent(cause) == CloseIntent::interrupted;
    bool retrying = false;
    int attempt = 0;
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        if (state_ == State::connecting || state_ == State::closed) {
            return;
        }
        if (mayRetry) {
            retrying = true;
            attempt = ++attempt_;
            state_ = State::connecting;
            keys_.reset();
            sessionInfo_.reset();
            consent_ = Consent::pending;
        } else {
            state_ = State::closed;
        }
        transport = std::exchange(transport_, nullptr);
    }
    if (transport) {
        transport->cancel(cause != nullptr);
    }
    if (!retrying) {
        deliver([cause](Callbacks& c) {
            if (c.onClose) {
                c.onClose(cause);
            }
        });
        return;
    }
    double delay = backoff_.delay(attempt);
    deliver([cause, delay](Callbacks& c) {
        if (c.onDisconnected) {
            c.onDisconnected(cause, delay);
        }
    });
    retryScheduler_->schedule(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->reconnect();
        }
    });
}

// Sending --------------------------------------------------------------------------------------

bool VaviriTunnel::sendEncoded(OutboundMessage message, bool droppable) {
    auto length = static_cast<std::int64_t>(message.size());
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        if (droppable && pendingSendBytes_ > backpressureLimitBytes) {
            ++droppedByBackpressure_;
            return false;
        }
        pendingSendBytes_ += length;
        transport = transport_;
    }
    sendQueue_.post(
        [weak = weak_from_this(), transport, message = std::move(message), length]() mutable {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard lock(self->lock_);
                if (!transport || transport != self->transport_) {
                    // The connection it was meant for is gone.
                    self->pendingSendBytes_ -= length;
                    return;
                }
            }
            std::weak_ptr<TunnelTransport> weakTransport = transport;
            transport->send(std::move(message), [weak, weakTransport, length](ErrorPtr error) {
                auto tunnel = weak.lock();
                if (!tunnel) {
                    return;
                }
                bool current;
                auto t = weakTransport.lock();
                {
                    std::lock_guard lock(tunnel->lock_);
                    tunnel->pendingSendBytes_ -= length;
                    current = t && t == tunnel->transport_;
                }
                // A write failing on a connection already replaced says nothing about the new one.
                if (error && current) {
                    tunnel->linkFailure(linkCause(*t, std::move(error)));
                }
            });
        });
    return true;
}

bool VaviriTunnel::sendFrame(const Frame& frame, bool droppable) {
    Bytes message;
    try {
        message = frame.encode();
    } catch (...) {
        linkFailure(std::current_exception());
        return false;
    }
    return sendEncoded(std::move(message), droppable);
}

void VaviriTunnel::send(const Frame& frame) {
    sendFrame(frame, false);
}
bool VaviriTunnel::sendDroppable(const Frame& frame) {
    return sendFrame(frame, true);
}

bool VaviriTunnel::sendSealed(MsgType type, std::uint8_t flags, ByteView plain, bool droppable) {
    std::shared_ptr<SessionKeys> keys;
    {
        std::lock_guard lock(lock_);
        if (isConsentGated(type) && !allowsSharing(consent_)) {
            throw TunnelError::consentPending();
        }
        keys = keys_;
        if (!keys) {
            throw TunnelError::notEstablished();
        }
        if (droppable && pendingSendBytes_ > backpressureLimitBytes) {
            ++droppedByBackpressure_;
            return false;
        }
    }
    if (!isEncrypted(type)) {
        throw std::invalid_argument("VaviriTunnel: type de message non scellé");
    }
    std::lock_guard seal(sealLock_);
    // Header and sealed payload in one buffer, never zero-filled: the cipher writes straight
    // after the header, and the buffer moves on to the socket as it is.
    auto message = keys->sealedMessage(type, flags, Direction::agentToViewer, plain);
    return sendEncoded(std::move(message), droppable);
}

void VaviriTunnel::sendSecure(MsgType type, std::uint8_t flags, ByteView plain) {
    sendSealed(type, flags, plain, false);
}

bool VaviriTunnel::sendSecureDroppable(MsgType type, std::uint8_t flags, ByteView plain) {
    return sendSealed(type, flags, plain, true);
}

}  // namespace vazodizovo
