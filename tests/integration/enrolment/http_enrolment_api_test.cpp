// The HTTP enrolment API against a real HTTP(S) server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/identity/enrolment_api_http.hpp"
#include "core/support/beast.hpp"
#include "core/support/tls_client.hpp"
#include "tools/dev-relay/dev_certificate.hpp"

namespace vazodizovo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request with the bytes the test scripts (written raw, so that anything can be
// sent), or with nothing at all while `silent`. Blocking calls on a thread of its own.
class ScriptedHttpServer {
  public:
    // One recorded request as the server parsed it, copied out under the lock so that tests can
    // read it after the serving thread has moved on.
    struct Request {
        std::string method;
        std::string target;
        std::string contentType;
        std::string body;
    };

    // Binding to port 0 lets the system choose a free port, which url() reads back from the
    // acceptor. A certificate turns on TLS, and from then on both url() and serve() take the https
    // path.
    explicit ScriptedHttpServer(const dev::DevCertificate* certificate = nullptr)
        : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (certificate) {
            tls_.emplace(ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(certificate->certPem));
            tls_->use_private_key(asio::buffer(certificate->keyPem), ssl::context::pem);
        }
        thread_ = std::thread([this] { serve(); });
    }
    // stopping_ must be set under the lock before the poke. A handler held by a silent server
    // wakes on the notify and returns. The accept that the poke unblocks then sees stopping_ and
    // leaves serve(), so join() can finish instead of blocking on a new accept.
    ~ScriptedHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Wakes the blocking accept.
        boost::system::error_code ec;
        tcp::socket poke(context_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    // Replaces the scripted bytes for all later requests and ends silence. Until the first call,
    // every request gets the 500 held in answer_.
    void answer(std::string raw) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(raw);
        silent_ = false;
    }
    void beSilent() {
        std::lock_guard lock(mutex_);
        silent_ = true;
    }
    // The same port serves every call, so a URL built with another path still reaches this server,
    // as with the Location header in the redirect case.
    std::string url(const std::string& path) const {
        return std::string(tls_ ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Connections are served one at a time on this thread, so a handler held by silence blocks any
    // later accept until the server stops.
    void serve() {
        for (;;) {
            tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    return;
                }
            }
            // A failed accept is retried. A failed TLS handshake closes the connection with no
            // request recorded.
            if (ec) {
                continue;
            }
            if (tls_) {
                ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
                stream.handshake(ssl::stream_base::server, ec);
                if (!ec) {
                    handle(stream);
                }
            } else {
                handle(socket);
            }
        }
    }

    // Shared by the plain socket and the TLS stream. The request is recorded before the silence
    // wait, so a test can count a request that never got an answer.
    template <class Stream>
    void handle(Stream& stream) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(stream, buffer, request, ec);
        if (ec) {
            return;
        }
        std::string raw;
        {
            std::unique_lock lock(mutex_);
            requests_.push_back({std::string(request.method_string()),
                                 std::string(request.target()),
                                 std::string(request[http::field::content_type]), request.body()});
            // A silent server holds the connection, unanswered, until it stops.
            changed_.wait(lock, [&] { return stopping_ || !silent_; });
            // At shutdown a held request is dropped without writing anything.
            if (stopping_) {
                return;
            }
            raw = answer_;
        }
        asio::write(stream, asio::buffer(raw), ec);
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::optional<ssl::context> tls_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool silent_ = false;
    std::string answer_ = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    std::vector<Request> requests_;
};

// The reason phrase is always "X", so the client can only go by the numeric status. extra is
// inserted as whole header lines and must end in CRLF.
std::string response(int status, const std::string& body, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

EnrolmentCompletion sampleCompletion() {
    EnrolmentCompletion c;
    c.code = "483921";
    c.identity = "aWQ";
    c.name = "Poste accueil";
    c.sig = "c2ln";
    c.sessionID = "5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b";
    return c;
}

// Returns the EnrolmentFailure that f throws. If f returns normally, a non-fatal test failure is
// recorded and refused() is handed back so that the caller's checks can still run. Exceptions of
// other types propagate.
template <class F>
EnrolmentFailure failureOf(F&& f) {
    try {
        f();
    } catch (const EnrolmentFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "no EnrolmentFailure thrown";
    return EnrolmentFailure::refused();
}

// Sets or clears the development CA variable for one test.
class CaFileScope {
  public:
    // The previous value is copied before setenv or unsetenv can change it, and the destructor
    // puts it back or removes the variable if there was none.
    explicit CaFileScope(const std::optional<std::string>& path) {
        if (const char* old = std::getenv(tls::caFileVariable)) {
            old_ = old;
        }
        if (path) {
            ::setenv(tls::caFileVariable, path->c_str(), 1);
        } else {
            ::unsetenv(tls::caFileVariable);
        }
    }
    ~CaFileScope() {
        if (old_) {
            ::setenv(tls::caFileVariable, old_->c_str(), 1);
        } else {
            ::unsetenv(tls::caFileVariable);
        }
    }

  private:
    std::optional<std::string> old_;
};

TEST(HTTPEnrolmentAPI, postsTheCompletionAsJSONAndReadsTheAcceptance) {
    ScriptedHttpServer server;
    server.answer(response(200, R"({"host_id":"h1","tenant_id":"t1","force_allowed":true})"));
    HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath));
    auto acceptance = api.complete(sampleCompletion());
    // The third acceptance field is absent from the JSON and must read back as nullopt.
    EXPECT_EQ(acceptance, (EnrolmentAcceptance{"h1", "t1", std::nullopt, true}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/enrolment/complete");
    EXPECT_EQ(requests[0].contentType, "application/json");
    // The body must match the ProtoJSON encoding byte for byte, not just be equivalent JSON.
    EXPECT_EQ(requests[0].body, std::string(asChars(ProtoJSON::encode(sampleCompletion()))));
}

TEST(HTTPEnrolmentAPI, answersOverTheWire) {
    ScriptedHttpServer server;
    HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath));
    using C = EnrolmentFailure::Case;
    // The 300-byte 400 body shows up in the description cut to 200 characters.
    const std::string long400(300, 'n');
    std::string bigBody(HTTPEnrolmentAPI::maxBodyBytes + 10, ' ');
    std::string chunkedBig = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        // Each chunk size line is hex 10000, which is 65536 bytes, and 20 chunks make 1,310,720
        // bytes. That is over the 1048576 named in the expected description, though no
        // Content-Length announces it.
        chunkedBig += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    }
    chunkedBig += "0\r\n\r\n";
    struct Case {
        std::string raw;
        C kind;
        std::string description;
    };
    // The 302 points back at this same server, so a followed redirect would show up as a second
    // request in the count checked below.
    const Case cases[] = {
        {response(400, long400), C::rejected,
         "POST /api/enrolment/complete → 400 : " + std::string(200, 'n')},
        {response(404, "{}"), C::refused,
         "POST /api/enrolment/complete → 404 (code ou cérémonie non recevable)"},
        {response(409, ""), C::alreadyEnrolledElsewhere, "POST /api/enrolment/complete → 409"},
        {response(429, ""), C::rateLimited, "POST /api/enrolment/complete → 429"},
        {response(503, ""), C::unavailable, "POST /api/enrolment/complete → 503"},
        {response(302, "", "Location: " + server.url("/ailleurs") + "\r\n"), C::unreadable,
         "réponse hors contrat : statut 302"},
        {response(200, R"({"host_id":"h1"})"), C::unreadable,
         R"(réponse hors contrat : corps de réponse : {"host_id":"h1"})"},
        {response(200, bigBody), C::unreadable,
         "réponse hors contrat : corps de réponse de plus de 1048576 octets"},
        {chunkedBig, C::unreadable,
         "réponse hors contrat : corps de réponse de plus de 1048576 octets"},
        {"bonjour\r\n\r\n", C::unreadable, "réponse hors contrat : réponse sans statut HTTP"},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        server.answer(c.raw);
        auto f = failureOf([&] { api.complete(sampleCompletion()); });
        EXPECT_EQ(f.kind(), c.kind);
        EXPECT_EQ(f.description(), c.description);
        // A cumulative count is needed because the server keeps every request from earlier cases.
        EXPECT_EQ(server.requests().size(), before + 1) << "one request, no redirect followed";
        before = server.requests().size();
    }
    // After ten failures the same api object still works, and 201 counts as an accepted
    // completion.
    server.answer(response(201, R"({"host_id":"h2","force_allowed":false})"));
    EXPECT_EQ(api.complete(sampleCompletion()).hostID, "h2");
}

TEST(HTTPEnrolmentAPI, withdrawalGoesToTheDerivedEndpoint) {
    ScriptedHttpServer server;
    // The query and the final path segment of the configured URL are replaced. The withdrawal
    // target checked below is exactly /api/enrolment/withdraw with no query.
    HTTPEnrolmentAPI api(server.url("/api/enrolment/complete?essai=1"));
    auto withdrawal = EnrolmentWithdrawal::from(sampleCompletion(), "h-9");
    // A 204 with no body and no Content-Type is a successful withdrawal.
    server.answer("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_NO_THROW(api.withdraw(withdrawal));
    server.answer(response(500, "panne"));
    auto f = failureOf([&] { api.withdraw(withdrawal); });
    EXPECT_EQ(f.description(), "réponse hors contrat : POST /api/enrolment/withdraw → statut 500");
    // requests[0] is the call answered with 204.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/enrolment/withdraw");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, std::string(asChars(ProtoJSON::encode(withdrawal))));
}

TEST(HTTPEnrolmentAPI, httpsTrustsOnlyTheConfiguredAuthority) {
    auto certificate = dev::DevCertificate::generate();
    // The process id keeps concurrent runs from sharing a CA directory.
    auto dir = std::filesystem::temp_directory_path() /
               ("ovane-enrolment-ca-" + std::to_string(::getpid()));
    auto caPath = certificate.writeCa(dir);
    ScriptedHttpServer server(&certificate);
    server.answer(response(200, R"({"host_id":"h3","force_allowed":false})"));
    {
        CaFileScope ca(caPath.string());
        HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath));
        EXPECT_EQ(api.complete(sampleCompletion()).hostID, "h3");
        // By name: SNI and the name check on the certificate's DNS entry.
        std::string byName = server.url(HTTPEnrolmentAPI::completePath);
        byName.replace(byName.find("127.0.0.1"), 9, "localhost");
        EXPECT_EQ(HTTPEnrolmentAPI(byName).complete(sampleCompletion()).hostID, "h3");
    }
    {
        // With no configured authority the server's certificate is not trusted, and the failure is
        // of the transport kind.
        CaFileScope ca(std::nullopt);
        HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath));
        auto f = failureOf([&] { api.complete(sampleCompletion()); });
        EXPECT_EQ(f.kind(), EnrolmentFailure::Case::transport);
    }
    {
        // Another authority's file: the server's certificate is not trusted.
        auto other = dev::DevCertificate::generate();
        auto otherDir = dir / "autre";
        CaFileScope ca(other.writeCa(otherDir).string());
        HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath));
        EXPECT_EQ(failureOf([&] { api.complete(sampleCompletion()); }).kind(),
                  EnrolmentFailure::Case::transport);
    }
    {
        // A CA path that does not exist is a transport failure too, not a fallback to default
        // trust.
        CaFileScope ca((dir / "absent.pem").string());
        HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath));
        EXPECT_EQ(failureOf([&] { api.complete(sampleCompletion()); }).kind(),
                  EnrolmentFailure::Case::transport);
    }
    // Removes both generated CA files, including the one in the "autre" subdirectory.
    std::filesystem::remove_all(dir);
}

TEST(HTTPEnrolmentAPI, silentOrAbsentServiceIsATransportFailure) {
    {
        ScriptedHttpServer server;
        server.beSilent();
        // The test relies on the 300 ms given to HTTPSession to end the call while the silent
        // server holds the connection.
        HTTPEnrolmentAPI api(server.url(HTTPEnrolmentAPI::completePath), std::nullopt,
                             HTTPSession{300ms});
        auto f = failureOf([&] { api.complete(sampleCompletion()); });
        EXPECT_EQ(f.kind(), EnrolmentFailure::Case::transport);
        // The request did arrive and was recorded, so the failure comes from the missing answer,
        // not from connecting.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // Nothing listens on a port just released.
    std::string url;
    {
        ScriptedHttpServer gone;
        url = gone.url(HTTPEnrolmentAPI::completePath);
    }
    HTTPEnrolmentAPI api(url);
    EXPECT_EQ(failureOf([&] { api.complete(sampleCompletion()); }).kind(),
              EnrolmentFailure::Case::transport);
    // A scheme other than http or https is reported as a transport failure.
    HTTPEnrolmentAPI ftp("ftp://127.0.0.1/api/enrolment/complete");
    EXPECT_EQ(failureOf([&] { ftp.complete(sampleCompletion()); }).kind(),
              EnrolmentFailure::Case::transport);
}

}  // namespace
}  // namespace vazodizovo
