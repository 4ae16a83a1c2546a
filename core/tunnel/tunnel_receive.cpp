/*
 * Handles what the relay sends on the current transport. Each completed read is checked against
 * the transport held now; it becomes a link failure on error or text, or is decoded and handed to
 * the handler for its type. Handlers update state under lock_ and report through deliver. The next
 * read is armed only after a message is handled, so messages are processed one at a time, in
 * order.
 */
#include <chrono>

#include "core/crypto/fingerprint_words.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/support/base64url.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"

// The receive loop of VaviriTunnel: one read outstanding per connection, each message decoded and
// dispatched by type; and the keep-alive's pings and pongs.
namespace vazodizovo {

ErrorPtr VaviriTunnel::linkCause(const TunnelTransport& transport, ErrorPtr error) {
    // A nonzero close code on the transport means the relay closed the link, so that code and
    // reason replace the read's error as the cause.
    if (int code = transport.closeCode(); code != 0) {
        return std::make_exception_ptr(TunnelError::closed(code, transport.closeReason()));
    }
    return error;
}

// Receiving ------------------------------------------------------------------------------------

bool VaviriTunnel::isCurrent(const std::shared_ptr<TunnelTransport>& transport) const {
    std::lock_guard lock(lock_);
    return transport && transport == transport_;
}

void VaviriTunnel::armReceive(const std::shared_ptr<TunnelTransport>& transport) {
    // The handler holds the transport weakly too: a transport keeps its handler until it runs.
    std::weak_ptr<TunnelTransport> weakTransport = transport;
    // The tunnel is also held weakly, so a pending read does not keep it alive; if either the
    // tunnel or the transport is gone, the result is dropped.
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
        // Messages that are neither text nor binary are ignored, and the next read is armed.
        case TunnelInbound::Kind::other:
            break;
        case TunnelInbound::Kind::binary:
            // False means the link already failed or was closed, so no further read is armed.
            if (!dispatch(inbound.data)) {
                return;
            }
            break;
    }
    // Handling the message may have closed or replaced the transport, hence the second check.
    if (isCurrent(transport)) {
        armReceive(transport);
    }
}

bool VaviriTunnel::dispatch(const Bytes& message) {
    try {
        Frame frame = Frame::decode(message);
        switch (frame.msgType) {
            case MsgType::hello:
                // A HELLO from the relay is always out of place, whatever the state.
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
            // Every other type is treated as sealed and needs session keys.
            default:
                handleSealed(frame);
                return true;
        }
    } catch (...) {
        // Any throw from decoding or from a handler ends the link, with that exception as its
        // cause.
        linkFailure(std::current_exception());
        return false;
    }
}

bool VaviriTunnel::handleSession(const Frame& frame) {
    auto payload = ProtoJSON::decode<SessionPayload>(frame.payload);
    // A malformed session code closes with protocolError and stops the receive loop.
    if (!payload.hasWellFormedCode()) {
        close(CloseReason::protocolError);
        return false;
    }
    bool reconnected;
    {
        std::lock_guard lock(lock_);
        attempt_ = 0;
        // A reconnection is reported only once, by the first SESSION after it, and before
        // onSession. The state moves to awaitingPeer only from the two waiting states.
        reconnected = std::exchange(reconnectPending_, false);
        sessionInfo_ = payload;
        if (state_ == State::awaitingSession || state_ == State::awaitingPeer) {
            state_ = State::awaitingPeer;
        }
    }
    if (reconnected) {
        deliver([](const Callbacks& c) {
            if (c.onReconnected) {
                c.onReconnected();
            }
        });
    }
    deliver([payload](const Callbacks& c) {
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
        // The key pair is copied out so that derivation runs without holding lock_.
        keypair = keypair_;
    }
    if (!keypair) {
        throw TunnelError::notEstablished();
    }
    // The salt is the raw bytes of the session ID's UUID; an ID that does not parse is reported as
    // a key-length error.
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
        // The state is checked again after derivation: if it is now closed or connecting, the keys
        // are dropped and nothing is reported.
        if (state_ == State::closed || state_ == State::connecting) {
            return;
        }
        keys_ = keys;
        state_ = State::established;
    }
    auto phrase = FingerprintWords::text(keys->fingerprintBytes());
    deliver([payload, phrase](const Callbacks& c) {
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
    // Anything that is not a pong is answered with a pong carrying the same echo.
    if (!Heartbeat::isPong(frame)) {
        send(Heartbeat::pong(echo));
        return;
    }
    std::optional<double> rtt;
    {
        std::lock_guard lock(lock_);
        auto it = pendingPings_.find(echo);
        // A pong whose echo matches no pending ping, such as one pruned for age, is ignored; a
        // match gives the round trip in milliseconds.
        if (it != pendingPings_.end()) {
            rtt = std::chrono::duration<double, std::milli>(now() - it->second).count();
            pendingPings_.erase(it);
        }
    }
    if (rtt) {
        deliver([ms = *rtt](const Callbacks& c) {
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
    // Inbound sealed frames are opened as viewer-to-agent traffic, with the header rebuilt from
    // the frame's type, flags and payload length.
    Bytes plain = keys->open(Direction::viewerToAgent, header, frame.payload);
    deliver(
        [type = frame.msgType, flags = frame.flags, plain = std::move(plain)](const Callbacks& c) {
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
        // Echo values come from a counter, so each ping can be told apart. Pruning runs only once
        // the map exceeds pingBookkeepingLimit, and it removes every entry at least pingMaxAge
        // old.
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

}  // namespace vazodizovo
