/*
 * Runs the development relay on one Boost.Asio io_context served by a single thread. start()
 * builds the optional TLS context and binds the acceptor. It keeps an accept loop going, handing
 * each socket to serveConnection with Impl as its RelaySite. Impl answers HTTP itself (enrolment,
 * the hosts API, console files), applies the access policy and operator token, and passes
 * WebSocket events to RelayPairing. Scripted faults are posted so their state changes on the
 * relay's thread. DevRelay forwards to a shared Impl.
 */
#include "tools/dev-relay/dev_relay.hpp"

#include <thread>

#include "core/support/asio.hpp"
#include "tools/dev-relay/access_policy.hpp"
#include "tools/dev-relay/console_api.hpp"
#include "tools/dev-relay/dev_certificate.hpp"
#include "tools/dev-relay/relay_connection.hpp"
#include "tools/dev-relay/relay_pairing.hpp"
#include "tools/dev-relay/static_files.hpp"

#include <boost/asio/ssl/context.hpp>

namespace vazodizovo::dev {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// The listening socket, its thread, the HTTP side (enrolment, the console's files and API) and
// the scripted faults; the pairing of agents and viewers is `RelayPairing`'s.
class DevRelay::Impl final : public RelaySite {
  public:
    // Pins from the options are trusted at once; the pins file is loaded here, so an unreadable
    // one fails construction rather than start().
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
        // Decided from the bound address text; on a loopback relay allowed() then demands a
        // loopback Host.
        loopback_ = isLoopbackHost(options_.host);
        if (options_.tlsDir) {
            // Each start with tlsDir makes fresh keys and rewrites ca.pem, so a CA file from an
            // earlier run no longer matches.
            auto cert = DevCertificate::generate();
            caFile_ = cert.writeCa(*options_.tlsDir);
            tls_.emplace(ssl::context::tls_server);
            // SSLv2, SSLv3, TLS 1.0 and 1.1 are refused, leaving TLS 1.2 and newer.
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
        // With port 0 the system picks a free port; reading it back makes port() and the URLs
        // report the real one.
        port_ = acceptor_.local_endpoint().port();
        // The first accept is queued before the thread starts, so run() has work and does not
        // return at once.
        accept();
        thread_ = std::thread([this] {
            // A throwing handler unwinds run(); calling it again keeps the remaining handlers
            // served, and only a normal return ends the thread.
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
        // The acceptor and peers are closed on the relay's thread, where they are otherwise used;
        // ioc_.stop() then lets run() return so join() completes.
        asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            pairing_.dropAll();
            ioc_.stop();
        });
        thread_.join();
        // Runs after join, when no handler can touch pairing_ concurrently.
        pairing_.forget();
    }

    std::string agentUrl() const {
        return std::string(tls_ ? "wss" : "ws") + "://" + options_.host + ":" +
               std::to_string(port_) + "/ws/agent";
    }

    std::string consoleUrl() const { return baseUrl() + "/"; }

    // http://host:port or https://..., where the enrolment endpoints are served.
    std::string baseUrl() const {
        return std::string(tls_ ? "https" : "http") + "://" + options_.host + ":" +
               std::to_string(port_);
    }

    // RelaySite, on the relay's thread.
    void onOpened(const std::shared_ptr<Peer>& peer) override { pairing_.onOpened(peer); }
    void onMessage(const std::shared_ptr<Peer>& peer, Bytes bytes) override {
        pairing_.onMessage(peer, std::move(bytes));
    }
    void onClosed(const std::shared_ptr<Peer>& peer) override { pairing_.onClosed(peer); }

    bool allowed(const RequestView& request) const override {
        return requestAllowed(request.origin, request.host, tls_.has_value(), loopback_);
    }

    Answer answer(const RequestView& request) override {
        // Enrolment paths are matched first, so they never fall through to a console file;
        // anything unmatched gets 404.
        if (request.path.rfind("/api/enrolment/", 0) == 0) {
            return {enrolment_.handle(request.method, request.path, request.body, baseUrl())};
        }
        if (request.path == ConsoleApi::hostsPath) {
            return {ConsoleApi::hosts(request.method, options_.operatorToken, request.operatorToken,
                                      pairing_.onlineHosts())};
        }
        if (request.method == "GET" || request.method == "HEAD") {
            if (const auto* file = console_.find(request.path)) {
                HttpReply reply{200, file->body, StaticFiles::securityHeaders()};
                reply.headers.emplace_back("Content-Type", file->contentType);
                // The second field is true for HEAD, which otherwise gets the same reply as GET.
                return {std::move(reply), request.method == "HEAD"};
            }
        }
        return {textReply(404, "introuvable\n")};
    }

    bool viewerAuthorised(std::string_view token) const override {
        // An empty operator token lets every viewer in.
        return options_.operatorToken.empty() || tokenMatches(options_.operatorToken, token);
    }

    AgentReading agentReading() const override {
        // Slow reading with no buffer set falls back to 4096 bytes; a set buffer, say 1024, is
        // kept.
        return {slow_ && agentReceiveBuffer_ == 0 ? 4096 : agentReceiveBuffer_, slow_, pauseAfter_};
    }

    // Scripted faults: posted to the relay's thread.
    void closeAgents(int code, const std::string& reason) {
        // code and reason are copied into the lambda because it runs later on the relay's thread.
        post([this, code, reason] {
            pairing_.forEachAgent([&](Peer& p) { p.closeWith(code, reason); });
        });
    }
    void dropAgents() {
        post([this] { pairing_.forEachAgent([](Peer& p) { p.drop(); }); });
    }
    void pauseAgentReading(bool paused) {
        post([this, paused] {
            pairing_.forEachAgent([paused](Peer& p) { p.pauseReading(paused); });
        });
    }
    void setSlowReading(bool on) {
        post([this, on] { slow_ = on; });
    }
    void setAgentReceiveBuffer(int bytes) {
        post([this, bytes] { agentReceiveBuffer_ = bytes; });
    }
    void pauseAfter(MsgType type, std::chrono::milliseconds pause) {
        post([this, type, pause] { pauseAfter_ = std::pair{type, pause}; });
    }

    RelayOptions options_;
    EnrolmentService enrolment_;
    HostPins pins_;
    StaticFiles console_;
    bool loopback_ = false;
    asio::io_context ioc_;
    std::optional<ssl::context> tls_;
    std::optional<std::filesystem::path> caFile_;
    // Declared after ioc_, which it is built from; members are constructed in declaration order.
    tcp::acceptor acceptor_{ioc_};
    unsigned short port_ = 0;
    // Its sessions' timers belong to ioc_: it goes first.
    RelayPairing pairing_{ioc_, options_.expiresIn, pins_, enrolment_};

  private:
    template <class F>
    void post(F f) {
        asio::post(ioc_, std::move(f));
    }

    void accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](const boost::system::error_code& ec,
                                                               tcp::socket socket) {
            if (ec) {
                // operation_aborted follows the acceptor's close in stop() and ends the loop;
                // other accept errors just retry.
                if (ec != asio::error::operation_aborted) {
                    accept();
                }
                return;
            }
            // Each connection gets its own strand; with no TLS context it is served as plain ws.
            serveConnection(*this, std::move(socket), tls_ ? &*tls_ : nullptr);
            accept();
        });
    }

    std::thread thread_;
    bool slow_ = false;
    int agentReceiveBuffer_ = 0;
    std::optional<std::pair<MsgType, std::chrono::milliseconds>> pauseAfter_;
};

DevRelay::DevRelay(RelayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
DevRelay::~DevRelay() {
    // Works also when start() never ran or stop() already did: the thread is then not joinable and
    // stop() returns at once.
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
    // Unlike the scripted faults, this changes pins_ directly from the caller's thread.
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
    return impl_->pairing_.issuedCodes();
}
int DevRelay::helloCount() const {
    return impl_->pairing_.helloCount();
}
std::vector<std::pair<int, std::string>> DevRelay::agentCloses() const {
    return impl_->pairing_.agentCloses();
}
int DevRelay::forwardedFrames() const {
    return impl_->pairing_.forwardedFrames();
}

}  // namespace vazodizovo::dev
