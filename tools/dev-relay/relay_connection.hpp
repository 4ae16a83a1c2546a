#pragma once
// One client of the relay on its socket: the TLS handshake when the relay serves wss, the HTTP
// request, then either an HTTP answer or the WebSocket life of a peer (reads, ordered writes,
// close frames, scripted pauses). What the requests mean is the relay's: a connection only asks
// its `RelaySite`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocol/msg_type.hpp"
#include "core/support/asio.hpp"

#include <boost/asio/ssl/context.hpp>
#include "tools/dev-relay/enrolment_service.hpp"
#include "tools/dev-relay/relay_peer.hpp"

namespace vazodizovo::dev {

// The parts of an HTTP request the relay decides on.
struct RequestView {
    std::string_view method;
    std::string_view path;  // without the query
    std::optional<std::string_view> origin;
    std::string_view host;
    std::string_view operatorToken;  // the console API's header, when sent
    std::string_view body;
};

// How an agent connection accepted now reads (scripted slow links).
struct AgentReading {
    int receiveBuffer = 0;  // socket receive buffer; 0: the system's
    bool slow = false;      // a pause after every message
    // A pause after each message of this type.
    std::optional<std::pair<MsgType, std::chrono::milliseconds>> pauseAfter;
};

// What a connection asks of its relay, on the relay's thread.
class RelaySite : public PeerEvents {
  public:
    struct Answer {
        HttpReply reply;
        bool headOnly = false;  // a HEAD request: headers only, Content-Length of the body
    };
    // Whether the request may be served at all (its Host and Origin).
    virtual bool allowed(const RequestView& request) const = 0;
    // The answer to a request that is not a WebSocket upgrade.
    virtual Answer answer(const RequestView& request) = 0;
    // Whether a viewer that gave this token (empty: none) may join.
    virtual bool viewerAuthorised(std::string_view token) const = 0;
    virtual AgentReading agentReading() const = 0;
};

// Serves one accepted socket until it closes; `tls` is the relay's context when it serves wss.
// The site must outlive the io_context the socket belongs to.
void serveConnection(RelaySite& site, boost::asio::ip::tcp::socket socket,
                     boost::asio::ssl::context* tls);

}  // namespace vazodizovo::dev
