/*
 * Serves each accepted TCP socket, plain or TLS, as one Connection. It reads a single HTTP
 * request, lets RelaySite screen it, and either answers it and closes, or upgrades /ws/agent and
 * /ws/viewer to a binary WebSocket. Once open, the connection reports opening, each message and
 * closing to RelaySite, and RelaySite drives it back through the Peer calls send, closeWith, drop
 * and pauseReading. Every async handler captures a shared_ptr to the connection, which keeps it
 * alive while an operation is pending. Outgoing messages wait in out_ and are written one at a
 * time.
 */
#include "tools/dev-relay/relay_connection.hpp"

#include <algorithm>
#include <deque>

#include "core/protocol/frame.hpp"
#include "core/support/beast.hpp"
#include "tools/dev-relay/console_api.hpp"
#include "tools/dev-relay/relay_query.hpp"

namespace vazodizovo::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The WebSocket life of one client over a plain or TLS stream.
template <class Stream>
class Connection final : public Peer {
  public:
    Connection(RelaySite& site, Stream stream) : site_(site), ws_(std::move(stream)) {}

    void run() {
        // This 10-second deadline covers the TLS handshake and reading the request; route lifts it
        // once the upgrade goes ahead.
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server, [self = shared()](const boost::system::error_code& ec) {
                    // On a failed handshake no handler keeps self, so the connection is released.
                    if (!ec) {
                        self->readRequest();
                    }
                });
        } else {
            readRequest();
        }
    }

    void send(Bytes message) override {
        if (closing_) {
            return;
        }
        // The message is queued even while a write is in flight; writeNext starts one only when
        // none is running.
        out_.push_back(std::move(message));
        writeNext();
    }

    void closeWith(int code, const std::string& reason) override {
        if (closing_) {
            return;
        }
        // closing_ is set before async_close, so later send and closeWith calls do nothing.
        // Messages still queued are discarded.
        closing_ = true;
        closedByRelay = true;
        out_.clear();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [self = shared()](const boost::system::error_code&) {});
    }

    void drop() override {
        closing_ = true;
        out_.clear();
        // The socket is closed without a WebSocket close handshake; the pending read then fails,
        // and its handler reports onClosed.
        beast::get_lowest_layer(ws_).close();
    }

    void pauseReading(bool paused) override {
        paused_ = paused;
        // Reading resumes only if a read was parked. If the pause was lifted while a read was
        // still pending, that read simply carries on.
        if (!paused_ && parked_) {
            parked_ = false;
            read();
        }
    }

  private:
    std::shared_ptr<Connection> shared() {
        // shared_from_this yields the Peer base; the cast gives handlers access to Connection's
        // members.
        return std::static_pointer_cast<Connection>(shared_from_this());
    }

    void readRequest() {
        // A new parser is used for each request; a body over 8192 bytes fails the read, and no
        // answer is sent.
        parser_.emplace();
        parser_->body_limit(8192);
        http::async_read(ws_.next_layer(), buffer_, *parser_,
                         [self = shared()](const boost::system::error_code& ec, std::size_t) {
                             if (!ec) {
                                 self->route();
                             }
                         });
    }

    void answer(const http::request<http::string_body>& req, HttpReply reply, bool head = false) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(reply.status), req.version());
        for (const auto& [name, value] : reply.headers) {
            res->set(name, value);
        }
        res->body() = std::move(reply.body);
        res->prepare_payload();
        if (head) {
            // prepare_payload has already set Content-Length from the full body, so a HEAD answer
            // keeps that length while sending no body.
            res->body().clear();  // Content-Length stays that of the body
        }
        http::async_write(ws_.next_layer(), *res,
                          [self = shared(), res](const boost::system::error_code&, std::size_t) {
                              // A plain HTTP answer always ends the connection, whatever the write
                              // result. Capturing res keeps the response alive until the write
                              // completes.
                              beast::get_lowest_layer(self->ws_).close();
                          });
    }

    void route() {
        auto req = parser_->release();
        std::string_view target(req.target().data(), req.target().size());
        RequestView request;
        request.method = std::string_view(req.method_string().data(), req.method_string().size());
        // The query string is dropped: "/ws/viewer?token=x" gives "/ws/viewer".
        request.path = target.substr(0, target.find('?'));
        if (auto o = req.find(http::field::origin); o != req.end()) {
            request.origin = std::string_view(o->value().data(), o->value().size());
        }
        auto host = req[http::field::host];
        request.host = std::string_view(host.data(), host.size());
        auto token = req[ConsoleApi::tokenHeader];
        request.operatorToken = std::string_view(token.data(), token.size());
        request.body = req.body();
        // Origin, host, operator token and body are checked before any routing; a refused request
        // gets 403.
        if (!site_.allowed(request)) {
            answer(req, textReply(403, "origine refusée\n"));
            return;
        }
        query = parseQuery(target);
        if (!websocket::is_upgrade(req)) {
            auto [reply, headOnly] = site_.answer(request);
            answer(req, std::move(reply), headOnly);
            return;
        }
        const auto path = request.path;
        if (path != "/ws/agent" && path != "/ws/viewer") {
            answer(req, textReply(404, "introuvable\n"));
            return;
        }
        role = path == "/ws/agent" ? Role::agent : Role::viewer;
        // The address error is ignored.
        boost::system::error_code addressError;
        client = beast::get_lowest_layer(ws_)
                     .socket()
                     .remote_endpoint(addressError)
                     .address()
                     .to_string();
        // A viewer with a bad token still completes the upgrade; only the refusal is recorded on
        // the Peer.
        if (role == Role::viewer && !site_.viewerAuthorised(query["token"])) {
            refusal.emplace(ConsoleApi::unauthorizedCode, ConsoleApi::unauthorizedReason);
        }
        if (role == Role::agent) {
            const auto reading = site_.agentReading();
            // Loopback buffers otherwise swallow megabytes before anything backs up.
            if (int bytes = reading.receiveBuffer; bytes > 0) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws_).socket().set_option(
                    asio::socket_base::receive_buffer_size(bytes), ignored);
            }
            slow_ = reading.slow;
            pauseAfter_ = reading.pauseAfter;
        }
        // The WebSocket's suggested server timeouts replace the 10-second deadline for the rest of
        // the connection.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // A message larger than Frame::maxMessage fails the read.
        ws_.read_message_max(Frame::maxMessage);
        ws_.binary(true);
        ws_.async_accept(req, [self = shared()](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            // onOpened runs before the first read, so the site knows the peer before any of its
            // messages arrive.
            self->site_.onOpened(self);
            self->read();
        });
    }

    void read() {
        ws_.async_read(
            buffer_, [self = shared()](const boost::system::error_code& ec, std::size_t) {
                if (ec) {
                    // The close code and reason are kept only when the other side sent them;
                    // either way, sending stops and the site hears onClosed.
                    if (self->ws_.reason().code != websocket::close_code::none) {
                        self->closedWith.emplace(self->ws_.reason().code,
                                                 std::string(self->ws_.reason().reason));
                    }
                    self->closing_ = true;
                    self->site_.onClosed(self);
                    return;
                }
                // A text message gets close code 4400 and no further read is started.
                if (!self->ws_.got_binary()) {
                    self->buffer_.consume(self->buffer_.size());
                    self->closeWith(4400, "protocol_error");
                    return;
                }
                auto data = self->buffer_.data();
                auto begin = static_cast<const std::uint8_t*>(data.data());
                Bytes bytes(begin, begin + data.size());
                self->buffer_.consume(self->buffer_.size());
                // The delay is 50 ms when slow, and rises to the pauseAfter delay when the message
                // type matches. For example, slow with pauseAfter 200 ms gives 200 ms.
                std::chrono::milliseconds pause(self->slow_ ? 50 : 0);
                if (self->pauseAfter_ && !bytes.empty() &&
                    bytes[0] == rawValue(self->pauseAfter_->first)) {
                    pause = std::max(pause, self->pauseAfter_->second);
                }
                self->site_.onMessage(self, std::move(bytes));
                // paused_ is checked after onMessage, so a pause requested during onMessage takes
                // effect before the next read.
                if (self->paused_) {
                    self->parked_ = true;  // pauseReading(false) reads on
                } else if (pause.count() > 0) {
                    auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor());
                    timer->expires_after(pause);
                    // The handler captures the timer so it stays alive until it fires; the pause
                    // is checked again at that point.
                    timer->async_wait([self, timer](const boost::system::error_code&) {
                        if (self->paused_) {
                            self->parked_ = true;
                        } else {
                            self->read();
                        }
                    });
                } else {
                    self->read();
                }
            });
    }

    void writeNext() {
        // Only one async_write runs at a time; a closing connection writes nothing more.
        if (writing_ || out_.empty() || closing_) {
            return;
        }
        writing_ = true;
        ws_.async_write(asio::buffer(out_.front()),
                        [self = shared()](const boost::system::error_code& ec, std::size_t) {
                            self->writing_ = false;
                            if (!self->out_.empty()) {
                                // The front message is popped when its write finishes, whether it
                                // succeeded or failed. After an error the remaining messages stay
                                // queued and are not written.
                                self->out_.pop_front();
                            }
                            if (!ec) {
                                self->writeNext();
                            }
                        });
    }

    RelaySite& site_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::deque<Bytes> out_;
    bool writing_ = false;
    bool closing_ = false;
    bool slow_ = false;
    std::optional<std::pair<MsgType, std::chrono::milliseconds>> pauseAfter_;
    bool paused_ = false;
    bool parked_ = false;  // paused with no read pending
};

}  // namespace

void serveConnection(RelaySite& site, tcp::socket socket, ssl::context* tls) {
    // Nagle's algorithm is turned off, so small frames go out at once.
    socket.set_option(tcp::no_delay(true));
    // A TLS context picks the TLS stream type; a null one serves plain TCP.
    if (tls) {
        auto c = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
            site, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls));
        c->run();
    } else {
        auto c = std::make_shared<Connection<beast::tcp_stream>>(
            site, beast::tcp_stream(std::move(socket)));
        c->run();
    }
}

}  // namespace vazodizovo::dev
