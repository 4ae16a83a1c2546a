#include "tools/dev-relay/dev_relay.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/crypto/random.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/support/beast.hpp"
#include "tools/dev-relay/access_policy.hpp"
#include "tools/dev-relay/console_api.hpp"
#include "tools/dev-relay/dev_certificate.hpp"
#include "tools/dev-relay/static_files.hpp"

namespace vazodizovo::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string urlDecode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size()) {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                return -1;
            };
            int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi < 0 || lo < 0) {
                out += in[i];
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view target) {
    std::map<std::string, std::string> q;
    auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return q;
    }
    auto rest = target.substr(mark + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto part = rest.substr(0, amp);
        auto eq = part.find('=');
        q[urlDecode(part.substr(0, eq))] =
            eq == std::string_view::npos ? "" : urlDecode(part.substr(eq + 1));
        if (amp == std::string_view::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
    return q;
}

}  // namespace

struct Session;

// One WebSocket client of the relay, agent or viewer.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    enum class Role { agent, viewer };
    virtual ~Peer() = default;
    virtual void send(Bytes message) = 0;
    virtual void closeWith(int code, const std::string& reason) = 0;
    virtual void drop() = 0;
    virtual void pauseReading(bool paused) = 0;

    Role role = Role::agent;
    std::map<std::string, std::string> query;
    std::shared_ptr<Session> session;
    bool saidHello = false;
    std::string client;  // remote address, for the wrong-code throttle
    std::optional<std::pair<int, std::string>> refusal;     // closed with this once opened
    std::optional<std::pair<int, std::string>> closedWith;  // the client's own close frame
    bool closedByRelay = false;
};

struct Session {
    std::string id;
    std::string code;
    std::optional<std::string> enrolmentCode;  // viewers may join an enrolment by it
    std::string agentPubkey;
    std::weak_ptr<Peer> agent;
    std::weak_ptr<Peer> viewer;
    bool paired = false;
    std::unique_ptr<asio::steady_timer> expiry;
    std::optional<HostAttestation> host;      // a verified enrolled host
    std::vector<DisplayDescriptor> displays;  // the agent's, passed on to its viewer
};

class DevRelay::Impl {
  public:
    explicit Impl(RelayOptions options) : options_(std::move(options)) {
        for (const auto& [hostID, identity] : options_.pins) {
            pins_.add(hostID, identity);
        }
        if (options_.pinsFile) {
            enrolment_.usePinsFile(PinsFile(*options_.pinsFile));
        }
        if (options_.consoleDir) {
            console_ = StaticFiles::load(*options_.consoleDir);
        }
    }

    void start() {
        loopback_ = isLoopbackHost(options_.host);
        if (options_.tlsDir) {
            auto cert = DevCertificate::generate();
            caFile_ = cert.writeCa(*options_.tlsDir);
            tls_.emplace(ssl::context::tls_server);
            tls_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls_->use_certificate_chain(asio::buffer(cert.certPem));
            tls_->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
        }
        tcp::endpoint endpoint(asio::ip::make_address(options_.host), options_.port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    ioc_.run();
                    return;
                } catch (...) {
                    // A fault in one connection must not stop the relay.
                }
            }
        });
    }

    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (const auto& p : peers_) {
                p->drop();
            }
            ioc_.stop();
        });
        thread_.join();
        peers_.clear();
        sessions_.clear();
    }

    std::string agentUrl() const {
        return std::string(tls_ ? "wss" : "ws") + "://" + options_.host + ":" +
               std::to_string(port_) + "/ws/agent";
    }

    std::string consoleUrl() const { return baseUrl() + "/"; }

    // The enrolled hosts whose agent waits now, for the console's list.
    std::vector<OnlineHost> onlineHosts() const {
        std::vector<OnlineHost> hosts;
        for (const auto& [id, weak] : hostSessions_) {
            auto session = weak.lock();
            if (session && session->host && !session->paired && session->agent.lock()) {
                hosts.push_back({id, session->host->name, session->host->forceAllowed});
            }
        }
        return hosts;
    }

    // http://host:port or https://..., where the enrolment endpoints are served.
    std::string baseUrl() const {
        return std::string(tls_ ? "https" : "http") + "://" + options_.host + ":" +
               std::to_string(port_);
    }

    // A later ceremony may have reused the code: only this session's entry goes.
    void forgetEnrolmentCode(const std::shared_ptr<Session>& session) {
        if (!session->enrolmentCode) {
            return;
        }
        auto it = sessions_.find(*session->enrolmentCode);
        if (it != sessions_.end() && it->second == session) {
            sessions_.erase(it);
        }
    }

    // Called on the relay thread by connections.
    void opened(const std::shared_ptr<Peer>& peer);
    void message(const std::shared_ptr<Peer>& peer, Bytes bytes);
    void closed(const std::shared_ptr<Peer>& peer);
    bool slowReading() const { return slow_; }

    template <class F>
    void post(F f) {
        asio::post(ioc_, std::move(f));
    }

    void closeAgents(int code, const std::string& reason) {
        post([this, code, reason] {
            for (const auto& p : peers_) {
                if (p->role == Peer::Role::agent) {
                    p->closeWith(code, reason);
                }
            }
        });
    }
    void dropAgents() {
        post([this] {
            for (const auto& p : std::set(peers_)) {
                if (p->role == Peer::Role::agent) {
                    p->drop();
                }
            }
        });
    }
    void setSlowReading(bool on) {
        post([this, on] { slow_ = on; });
    }
    void setAgentReceiveBuffer(int bytes) {
        post([this, bytes] { agentReceiveBuffer_ = bytes; });
    }
    int agentReceiveBuffer() const {
        return slow_ && agentReceiveBuffer_ == 0 ? 4096 : agentReceiveBuffer_;
    }
    void pauseAfter(MsgType type, std::chrono::milliseconds pause) {
        post([this, type, pause] { pauseAfter_ = std::pair{type, pause}; });
    }
    std::optional<std::pair<MsgType, std::chrono::milliseconds>> pauseAfter() const {
        return pauseAfter_;
    }
    void pauseAgentReading(bool paused) {
        post([this, paused] {
            for (const auto& p : peers_) {
                if (p->role == Peer::Role::agent) {
                    p->pauseReading(paused);
                }
            }
        });
    }

    // Close codes and reasons the agents sent (observation for end-to-end tests).
    void recordAgentClose(int code, std::string reason) {
        std::lock_guard lock(statsLock);
        agentCloses.emplace_back(code, std::move(reason));
    }
    std::vector<std::pair<int, std::string>> agentCloses;

    mutable std::mutex statsLock;
    std::vector<std::string> codes;
    int hellos = 0;
    EnrolmentService enrolment_;
    HostPins pins_;
    int forwarded = 0;
    StaticFiles console_;
    CodeThrottle throttle_;
    bool loopback_ = false;

    asio::io_context ioc_;
    RelayOptions options_;
    std::optional<ssl::context> tls_;
    std::optional<std::filesystem::path> caFile_;
    tcp::acceptor acceptor_{ioc_};
    unsigned short port_ = 0;

  private:
    void accept();
    void issueSession(const std::shared_ptr<Peer>& agent, const HelloPayload& hello);
    void pair(const std::shared_ptr<Peer>& viewer, const HelloPayload& hello);
    std::string freshCode() {
        std::uniform_int_distribution<int> digit(0, 9);
        for (;;) {
            std::string code;
            for (int i = 0; i < 6; ++i) {
                code += static_cast<char>('0' + digit(rng_));
            }
            if (!sessions_.count(code)) {
                return code;
            }
        }
    }

    std::thread thread_;
    std::set<std::shared_ptr<Peer>> peers_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    // The latest session of each verified enrolled host, by the host id it attested.
    std::map<std::string, std::weak_ptr<Session>> hostSessions_;
    std::mt19937_64 rng_{std::random_device{}()};
    bool slow_ = false;
    int agentReceiveBuffer_ = 0;
    std::optional<std::pair<MsgType, std::chrono::milliseconds>> pauseAfter_;
};

namespace {

// The WebSocket life of one client over a plain or TLS stream.
template <class Stream>
class Connection final : public Peer {
  public:
    Connection(DevRelay::Impl& relay, Stream stream) : relay_(relay), ws_(std::move(stream)) {}

    void run() {
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server, [self = shared()](const boost::system::error_code& ec) {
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
        out_.push_back(std::move(message));
        writeNext();
    }

    void closeWith(int code, const std::string& reason) override {
        if (closing_) {
            return;
        }
        closing_ = true;
        closedByRelay = true;
        out_.clear();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [self = shared()](const boost::system::error_code&) {});
    }

    void drop() override {
        closing_ = true;
        out_.clear();
        beast::get_lowest_layer(ws_).close();
    }

    void pauseReading(bool paused) override {
        paused_ = paused;
        if (!paused_ && parked_) {
            parked_ = false;
            read();
        }
    }

  private:
    std::shared_ptr<Connection> shared() {
        return std::static_pointer_cast<Connection>(shared_from_this());
    }

    void serveEnrolment(const http::request<http::string_body>& req, std::string_view path) {
        answer(req, relay_.enrolment_.handle(
                        std::string_view(req.method_string().data(), req.method_string().size()),
                        path, req.body(), relay_.baseUrl()));
    }

    void readRequest() {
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
            res->body().clear();  // Content-Length stays that of the body
        }
        http::async_write(ws_.next_layer(), *res,
                          [self = shared(), res](const boost::system::error_code&, std::size_t) {
                              beast::get_lowest_layer(self->ws_).close();
                          });
    }

    void route() {
        auto req = parser_->release();
        std::string_view target(req.target().data(), req.target().size());
        auto path = target.substr(0, target.find('?'));
        std::optional<std::string_view> origin;
        if (auto o = req.find(http::field::origin); o != req.end()) {
            origin = std::string_view(o->value().data(), o->value().size());
        }
        auto host = req[http::field::host];
        if (!requestAllowed(origin, std::string_view(host.data(), host.size()),
                            relay_.tls_.has_value(), relay_.loopback_)) {
            answer(req, textReply(403, "origine refusée\n"));
            return;
        }
        query = parseQuery(target);
        if (!websocket::is_upgrade(req)) {
            if (path.rfind("/api/enrolment/", 0) == 0) {
                serveEnrolment(req, path);
                return;
            }
            std::string_view method(req.method_string().data(), req.method_string().size());
            if (path == ConsoleApi::hostsPath) {
                auto given = req[ConsoleApi::tokenHeader];
                answer(req, ConsoleApi::hosts(method, relay_.options_.operatorToken,
                                              std::string_view(given.data(), given.size()),
                                              relay_.onlineHosts()));
                return;
            }
            if (method == "GET" || method == "HEAD") {
                if (const auto* file = relay_.console_.find(path)) {
                    HttpReply reply{200, file->body, StaticFiles::securityHeaders()};
                    reply.headers.emplace_back("Content-Type", file->contentType);
                    answer(req, std::move(reply), method == "HEAD");
                    return;
                }
            }
            answer(req, textReply(404, "introuvable\n"));
            return;
        }
        if (path != "/ws/agent" && path != "/ws/viewer") {
            answer(req, textReply(404, "introuvable\n"));
            return;
        }
        role = path == "/ws/agent" ? Role::agent : Role::viewer;
        boost::system::error_code addressError;
        client = beast::get_lowest_layer(ws_)
                     .socket()
                     .remote_endpoint(addressError)
                     .address()
                     .to_string();
        if (role == Role::viewer && !relay_.options_.operatorToken.empty() &&
            !tokenMatches(relay_.options_.operatorToken, query["token"])) {
            refusal.emplace(ConsoleApi::unauthorizedCode, ConsoleApi::unauthorizedReason);
        }
        if (role == Role::agent) {
            // Loopback buffers otherwise swallow megabytes before anything backs up.
            if (int bytes = relay_.agentReceiveBuffer(); bytes > 0) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws_).socket().set_option(
                    asio::socket_base::receive_buffer_size(bytes), ignored);
            }
            slow_ = relay_.slowReading();
            pauseAfter_ = relay_.pauseAfter();
        }
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(Frame::maxMessage);
        ws_.binary(true);
        ws_.async_accept(req, [self = shared()](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            self->relay_.opened(self);
            self->read();
        });
    }

    void read() {
        ws_.async_read(
            buffer_, [self = shared()](const boost::system::error_code& ec, std::size_t) {
                if (ec) {
                    if (self->ws_.reason().code != websocket::close_code::none) {
                        self->closedWith.emplace(self->ws_.reason().code,
                                                 std::string(self->ws_.reason().reason));
                        if (self->role == Role::agent) {
                            self->relay_.recordAgentClose(self->closedWith->first,
                                                          self->closedWith->second);
                        }
                    }
                    self->closing_ = true;
                    self->relay_.closed(self);
                    return;
                }
                if (!self->ws_.got_binary()) {
                    self->buffer_.consume(self->buffer_.size());
                    self->closeWith(4400, "protocol_error");
                    return;
                }
                auto data = self->buffer_.data();
                auto begin = static_cast<const std::uint8_t*>(data.data());
                Bytes bytes(begin, begin + data.size());
                self->buffer_.consume(self->buffer_.size());
                std::chrono::milliseconds pause(self->slow_ ? 50 : 0);
                if (self->pauseAfter_ && !bytes.empty() &&
                    bytes[0] == rawValue(self->pauseAfter_->first)) {
                    pause = std::max(pause, self->pauseAfter_->second);
                }
                self->relay_.message(self, std::move(bytes));
                if (self->paused_) {
                    self->parked_ = true;  // pauseReading(false) reads on
                } else if (pause.count() > 0) {
                    auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor());
                    timer->expires_after(pause);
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
        if (writing_ || out_.empty() || closing_) {
            return;
        }
        writing_ = true;
        ws_.async_write(asio::buffer(out_.front()),
                        [self = shared()](const boost::system::error_code& ec, std::size_t) {
                            self->writing_ = false;
                            if (!self->out_.empty()) {
                                self->out_.pop_front();
                            }
                            if (!ec) {
                                self->writeNext();
                            }
                        });
    }

    DevRelay::Impl& relay_;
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

void DevRelay::Impl::accept() {
    acceptor_.async_accept(
        asio::make_strand(ioc_), [this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) {
                if (ec != asio::error::operation_aborted) {
                    accept();
                }
                return;
            }
            socket.set_option(tcp::no_delay(true));
            if (tls_) {
                auto c = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                    *this, beast::ssl_stream<beast::tcp_stream>(
                               beast::tcp_stream(std::move(socket)), *tls_));
                c->run();
            } else {
                auto c = std::make_shared<Connection<beast::tcp_stream>>(
                    *this, beast::tcp_stream(std::move(socket)));
                c->run();
            }
            accept();
        });
}

void DevRelay::Impl::opened(const std::shared_ptr<Peer>& peer) {
    peers_.insert(peer);
    if (peer->role == Peer::Role::agent) {
        return;
    }
    if (peer->refusal) {
        peer->closeWith(peer->refusal->first, peer->refusal->second);
        return;
    }
    auto now = CodeThrottle::Clock::now();
    if (!throttle_.allowed(peer->client, now)) {
        peer->closeWith(ConsoleApi::throttledCode, ConsoleApi::throttledReason);
        return;
    }
    std::shared_ptr<Session> session;
    if (auto host = peer->query.find("host"); host != peer->query.end()) {
        if (auto it = hostSessions_.find(host->second); it != hostSessions_.end()) {
            session = it->second.lock();
        }
    } else if (auto it = sessions_.find(peer->query["code"]); it != sessions_.end()) {
        session = it->second;
    }
    if (!session) {
        throttle_.failed(peer->client, now);
    }
    if (!session || session->viewer.lock() || session->paired) {
        peer->closeWith(4408, "session_expired");
        return;
    }
    peer->session = session;
    session->viewer = peer;
}

void DevRelay::Impl::closed(const std::shared_ptr<Peer>& peer) {
    peers_.erase(peer);
    auto session = std::exchange(peer->session, nullptr);
    if (!session) {
        return;
    }
    if (peer->role == Peer::Role::agent) {
        if (auto v = session->viewer.lock()) {
            // The technician learns why: the person stopped, refused the words, ...
            if (peer->closedWith && peer->closedWith->first >= 4000 && !peer->closedByRelay) {
                v->closeWith(peer->closedWith->first, peer->closedWith->second);
            } else {
                v->closeWith(1001, "");
            }
        }
        if (session->expiry) {
            session->expiry->cancel();
        }
        sessions_.erase(session->code);
        forgetEnrolmentCode(session);
    } else if (session->paired) {
        // The operator left: the agent's session is over.
        if (auto a = session->agent.lock()) {
            a->closeWith(4001, "operator_closed");
        }
    } else {
        session->viewer.reset();
    }
}

void DevRelay::Impl::message(const std::shared_ptr<Peer>& peer, Bytes bytes) {
    Frame frame;
    try {
        frame = Frame::decode(bytes);
    } catch (...) {
        peer->closeWith(4400, "protocol_error");
        return;
    }
    if (frame.msgType == MsgType::ping) {
        if (!Heartbeat::isPong(frame) && frame.payload.size() >= 8) {
            peer->send(Heartbeat::pong(Heartbeat::echo(frame)).encode());
        }
        return;
    }
    if (frame.msgType == MsgType::hello && !peer->saidHello) {
        peer->saidHello = true;
        try {
            auto hello = ProtoJSON::decode<HelloPayload>(frame.payload);
            if (peer->role == Peer::Role::agent) {
                issueSession(peer, hello);
            } else {
                pair(peer, hello);
            }
        } catch (...) {
            peer->closeWith(4400, "protocol_error");
        }
        return;
    }
    if (!isEncrypted(frame.msgType)) {
        peer->closeWith(4400, "protocol_error");
        return;
    }
    auto session = peer->session;
    if (!session || !session->paired) {
        return;  // nobody to give it to yet
    }
    auto other = peer->role == Peer::Role::agent ? session->viewer.lock() : session->agent.lock();
    if (other) {
        other->send(std::move(bytes));
        std::lock_guard lock(statsLock);
        ++forwarded;
    }
}

void DevRelay::Impl::issueSession(const std::shared_ptr<Peer>& agent, const HelloPayload& hello) {
    auto mode = hello.mode();
    if (auto* enrolled = std::get_if<HelloPayload::Enrolled>(&mode)) {
        auto pinned = pins_.find(enrolled->host.id);
        if (auto pin = enrolment_.pinned(enrolled->host.id); !pinned && pin) {
            pinned = pin->identity;
        }
        if (!attestationAccepted(enrolled->host, pinned, hello.pubkey,
                                 static_cast<std::int64_t>(std::time(nullptr)))) {
            agent->closeWith(4404, "host_identity_rejected");
            return;
        }
    }
    auto session = std::make_shared<Session>();
    session->id = randomUuid().text();
    session->code = freshCode();
    session->agentPubkey = hello.pubkey;
    session->displays = hello.displays;
    session->agent = agent;
    agent->session = session;
    sessions_[session->code] = session;
    if (auto* enrolled = std::get_if<HelloPayload::Enrolled>(&mode)) {
        session->host = enrolled->host;
        hostSessions_[enrolled->host.id] = session;
    }
    if (hello.enrolmentCode) {
        session->enrolmentCode = hello.enrolmentCode;
        sessions_[*hello.enrolmentCode] = session;
        enrolment_.enrollingSession(session->id, *hello.enrolmentCode);
    }
    {
        std::lock_guard lock(statsLock);
        codes.push_back(session->code);
        ++hellos;
    }
    SessionPayload payload;
    payload.sessionID = session->id;
    payload.code = session->code;
    payload.expiresIn = options_.expiresIn;
    agent->send(Frame(MsgType::session, 0, ProtoJSON::encode(payload)).encode());

    session->expiry = std::make_unique<asio::steady_timer>(ioc_);
    session->expiry->expires_after(std::chrono::seconds(options_.expiresIn));
    std::weak_ptr<Session> weak = session;
    session->expiry->async_wait([this, weak](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (ec || !s || s->paired) {
            return;
        }
        sessions_.erase(s->code);
        forgetEnrolmentCode(s);
        if (auto a = s->agent.lock()) {
            a->closeWith(4408, "session_expired");
        }
        if (auto v = s->viewer.lock()) {
            v->closeWith(4408, "session_expired");
        }
    });
}

void DevRelay::Impl::pair(const std::shared_ptr<Peer>& viewer, const HelloPayload& hello) {
    auto session = viewer->session;
    auto agent = session ? session->agent.lock() : nullptr;
    if (!agent) {
        viewer->closeWith(4408, "session_expired");
        return;
    }
    session->paired = true;
    if (session->expiry) {
        session->expiry->cancel();
    }
    PeerPayload toAgent;
    toAgent.sessionID = session->id;
    toAgent.pubkey = hello.pubkey;
    toAgent.operatorName = viewer->query["operator"];
    if (viewer->query["forced"] == "1") {
        toAgent.forced = true;
        if (auto r = viewer->query.find("reason"); r != viewer->query.end()) {
            toAgent.reason = r->second;
        }
    }
    agent->send(Frame(MsgType::peer, 0, ProtoJSON::encode(toAgent)).encode());
    PeerPayload toViewer;
    toViewer.sessionID = session->id;
    toViewer.pubkey = session->agentPubkey;
    // The viewer also learns the agent's displays, which only the agent's HELLO names.
    auto payload = ProtoJSON::encodeWith([&](JSONOut& out) {
        toViewer.toJSON(out);
        auto displays = JSONOut::array();
        for (const auto& d : session->displays) {
            JSONOut one;
            d.toJSON(one);
            displays.push_back(std::move(one));
        }
        out["displays"] = std::move(displays);
    });
    viewer->send(Frame(MsgType::peer, 0, payload).encode());
}

DevRelay::DevRelay(RelayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
DevRelay::~DevRelay() {
    stop();
}
void DevRelay::start() {
    impl_->start();
}
void DevRelay::stop() {
    impl_->stop();
}
unsigned short DevRelay::port() const {
    return impl_->port_;
}
std::string DevRelay::agentUrl() const {
    return impl_->agentUrl();
}
std::string DevRelay::consoleUrl() const {
    return impl_->consoleUrl();
}
std::optional<std::filesystem::path> DevRelay::caFile() const {
    return impl_->caFile_;
}
void DevRelay::closeAgents(int code, const std::string& reason) {
    impl_->closeAgents(code, reason);
}
void DevRelay::dropAgents() {
    impl_->dropAgents();
}
EnrolmentService& DevRelay::enrolment() {
    return impl_->enrolment_;
}
void DevRelay::pinHost(const std::string& hostID, const std::string& identity) {
    impl_->pins_.add(hostID, identity);
}
void DevRelay::setSlowReading(bool on) {
    impl_->setSlowReading(on);
}
void DevRelay::setAgentReceiveBuffer(int bytes) {
    impl_->setAgentReceiveBuffer(bytes);
}
void DevRelay::pauseAgentReading() {
    impl_->pauseAgentReading(true);
}
void DevRelay::resumeAgentReading() {
    impl_->pauseAgentReading(false);
}
void DevRelay::pauseAgentsAfter(MsgType type, std::chrono::milliseconds pause) {
    impl_->pauseAfter(type, pause);
}
std::vector<std::string> DevRelay::issuedCodes() const {
    std::lock_guard lock(impl_->statsLock);
    return impl_->codes;
}
int DevRelay::helloCount() const {
    std::lock_guard lock(impl_->statsLock);
    return impl_->hellos;
}
std::vector<std::pair<int, std::string>> DevRelay::agentCloses() const {
    std::lock_guard lock(impl_->statsLock);
    return impl_->agentCloses;
}
int DevRelay::forwardedFrames() const {
    std::lock_guard lock(impl_->statsLock);
    return impl_->forwarded;
}

}  // namespace vazodizovo::dev
