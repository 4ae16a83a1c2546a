#include <stdexcept>

#include "core/tunnel/tunnel_error.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"

// The send path of VaviriTunnel: every frame leaves in call order on the send queue; droppable
// frames are refused while more than the back-pressure limit waits; sealed frames are sealed and
// queued under the seal lock so that their sequence numbers reach the wire in order.
namespace vazodizovo {

namespace {

// Media leave only once the person has consented.
bool isConsentGated(MsgType type) {
    return type == MsgType::mediaConfig || type == MsgType::video;
}

}  // namespace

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
