#pragma once
// What the tunnel needs from a relay connection: one WebSocket, binary messages, close codes.
// Scripted doubles implement it in unit tests; WebSocketTransport is the real one.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/support/bytes.hpp"
#include "core/support/error.hpp"
#include "core/tunnel/outbound_message.hpp"
#include "core/tunnel/socket_figures.hpp"

namespace vazodizovo {

// One message received from the socket.
struct TunnelInbound {
    enum class Kind { binary, text, other };
    Kind kind = Kind::other;
    Bytes data;  // only for binary: a text message's content is discarded

    static TunnelInbound binary(Bytes bytes) { return {Kind::binary, std::move(bytes)}; }
    static TunnelInbound text() { return {Kind::text, {}}; }
    static TunnelInbound other() { return {Kind::other, {}}; }
};

class TunnelTransport {
  public:
    // Null when the message was written.
    using SendCompletion = std::function<void(ErrorPtr error)>;
    // Either an error (inbound then meaningless) or one message.
    using ReceiveHandler = std::function<void(ErrorPtr error, TunnelInbound inbound)>;

    virtual ~TunnelTransport() = default;

    // Starts connecting; returns at once.
    virtual void resume() = 0;
    // Sends one binary message; the completion runs once, from a library thread.
    virtual void send(OutboundMessage message, SendCompletion completion) = 0;
    // Waits for the next message; the handler runs exactly once, from a library thread.
    virtual void receive(ReceiveHandler handler) = 0;
    // Ends the connection without an application code: 1001 (going away), or abnormally, with
    // no close frame at all, so that the peer observes 1006.
    virtual void cancel(bool abnormal) = 0;
    // Ends the connection with an application close code and an optional reason.
    virtual void cancel(int applicationCode, std::optional<std::string> reason) = 0;
    // The close code received from the server; 0 while none was received.
    virtual int closeCode() const = 0;
    // The close reason received from the server, if it sent one.
    virtual std::optional<std::string> closeReason() const = 0;
    // What the socket says about the link, when there is a socket to ask.
    virtual std::optional<SocketFigures> socketFigures() const { return std::nullopt; }
};

using TransportFactory = std::function<std::shared_ptr<TunnelTransport>(const std::string& url)>;

}  // namespace vazodizovo
