#pragma once
// The relay connection over a real WebSocket (ws or wss), on the shared io_context. Beast stays
// inside the .cpp.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/support/asio.hpp"
#include "core/tunnel/tunnel_transport.hpp"

namespace vazodizovo {

// Where a relay is reached, taken from its ws:// or wss:// URL.
struct RelayUrl {
    bool secure = false;
    std::string host;  // without brackets for an IPv6 literal
    std::string port;
    std::string target;  // path and query, at least "/"

    // Throws NetworkError for anything else than a ws or wss URL with a host.
    static RelayUrl parse(const std::string& url);
    std::string hostHeader() const;
};

class WebSocketTransport final : public TunnelTransport {
  public:
    static constexpr std::size_t maxMessageSize = 4194312;
    // Names an extra CA file trusted besides the system's store (development relays).
    static constexpr const char* caFileVariable = "OVANE_VAVIRI_CA_FILE";

    struct Options {
        // Each of resolving, connecting, the TLS handshake, the WebSocket opening handshake and
        // the closing handshake is bounded by this.
        std::chrono::steady_clock::duration stepTimeout = std::chrono::seconds(10);
        // A connection on which nothing at all arrives for this long is dead (the WebSocket layer
        // pings it at half this time).
        std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    };

    explicit WebSocketTransport(std::string url);
    WebSocketTransport(std::string url, Options options, boost::asio::io_context& context);
    ~WebSocketTransport() override;
    WebSocketTransport(const WebSocketTransport&) = delete;
    WebSocketTransport& operator=(const WebSocketTransport&) = delete;

    // The production factory handed to the tunnel.
    static TransportFactory factory();
    static TransportFactory factory(Options options);

    void resume() override;
    void send(OutboundMessage message, SendCompletion completion) override;
    void receive(ReceiveHandler handler) override;
    void cancel(bool abnormal) override;
    void cancel(int applicationCode, std::optional<std::string> reason) override;
    int closeCode() const override;
    std::optional<std::string> closeReason() const override;
    std::optional<SocketFigures> socketFigures() const override;

    class Connection;

  private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace vazodizovo
