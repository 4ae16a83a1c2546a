/*
 * Exercises WebSocketTransport against TestServer, a one-connection Beast server on loopback whose
 * Mode decides what it does after accepting. Most tests run both plain and over TLS; for TLS the
 * fixture generates a certificate and points the CA variable at it. A test builds the server,
 * builds a transport on server.url(), and calls resume to connect; sends made earlier wait in the
 * queue. receiveOne and sendOne turn the transport's callbacks into futures, and finished() waits
 * for the server thread and returns what it saw. Standalone tests cover refused ports,
 * unresolvable names, untrusted certificates, a missing CA file and RelayUrl parsing, and check
 * each failure's SessionEnding classification.
 */
#include "core/tunnel/websocket_transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/runtime/session_ending.hpp"
#include "core/support/beast.hpp"
#include "core/support/io_pool.hpp"
#include "core/tunnel/socket_figures.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "tools/dev-relay/dev_certificate.hpp"

namespace vazodizovo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A one-connection WebSocket server on 127.0.0.1, run with Beast's blocking calls on a thread of
// its own, that records what the client did.
class TestServer {
  public:
    // Selects the path serve and talk take once the TCP connection is accepted.
    enum class Mode {
        echo,            // echoes binary messages; "text?" is answered by a text message
        sink,            // reads and records, answers nothing
        closeWithCode,   // reads one message, then closes with the given code and reason
        silentTcp,       // accepts the TCP connection and never answers
        dropAfterFirst,  // reads one message, then drops the socket without a close frame
        echoThenClose,   // echoes one message, then closes with the given code and reason
        rawClose,        // reads one message, then writes a close frame whose payload is `reason`
        httpStatus,      // answers the upgrade with the HTTP status `code`
    };

    // Written by the server thread under mutex_. closeFrame stays false, closeCode 0 and
    // closeReason empty when the client did not send a close frame.
    struct Seen {
        std::vector<Bytes> messages;
        bool closeFrame = false;
        int closeCode = 0;
        std::string closeReason;
    };

    // Binding port 0 on loopback lets the system pick a free port, read back into port_ for url().
    // The raw acceptor descriptor is kept for the destructor. The thread starts last, after tls_
    // is ready, because serve reads it.
    explicit TestServer(Mode mode, const dev::DevCertificate* tls = nullptr, int code = 0,
                        std::string reason = {})
        : mode_(mode), code_(code), reason_(std::move(reason)) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        acceptorFd_ = acceptor_.native_handle();
        if (tls) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(tls->certPem));
            tls_->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
        }
        thread_ = std::thread([this] { serve(); });
    }

    // Shutting down the acceptor and the connection descriptors makes a blocked accept or read
    // return, so join finishes even when no client came or in silentTcp mode.
    ~TestServer() {
        stopping_ = true;
        ::shutdown(acceptorFd_, SHUT_RDWR);
        if (int fd = connectionFd_.load(); fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
    }

    // The scheme follows whether a TLS context was configured.
    std::string url(const std::string& path = "/ws/agent") const {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Waits until the server is done with its connection.
    Seen finished() {
        // Waits up to 20 s, with a non-fatal failure on timeout, then returns whatever was
        // recorded. Call it at most once, because a promise's future can be taken only once.
        EXPECT_EQ(done_.get_future().wait_for(20s), std::future_status::ready);
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    void serve() {
        // Serves exactly one connection. Any exception, such as a failed TLS handshake or a
        // vanished client, is swallowed so done_ is always set; the untrusted-certificate test
        // relies on this to see an empty message list.
        try {
            tcp::socket socket(ioc_);
            acceptor_.accept(socket);
            connectionFd_ = socket.native_handle();
            // silentTcp skips both TLS and WebSocket, so the client's handshake never gets an
            // answer and only the client's timeout ends it.
            if (mode_ == Mode::silentTcp) {
                char c[512];
                boost::system::error_code ec;
                while (!ec) {  // until the client gives up
                    socket.read_some(asio::buffer(c), ec);
                }
            } else if (tls_) {
                beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls_);
                stream.handshake(asio::ssl::stream_base::server);
                // The HTTP status is sent after the TLS handshake, so wss clients also see it as
                // an upgrade answer.
                if (mode_ == Mode::httpStatus) {
                    answerUpgrade(stream);
                } else {
                    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(stream));
                    talk(ws);
                }
            } else if (mode_ == Mode::httpStatus) {
                answerUpgrade(socket);
            } else {
                websocket::stream<tcp::socket> ws(std::move(socket));
                talk(ws);
            }
        } catch (...) {
        }
        done_.set_value();
    }

    template <class Stream>
    void answerUpgrade(Stream& stream) {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> req;
        beast::http::read(stream, buffer, req);
        beast::http::response<beast::http::string_body> res(static_cast<beast::http::status>(code_),
                                                            req.version());
        res.body() = "indisponible\n";
        res.prepare_payload();
        beast::http::write(stream, res);
    }

    template <class Ws>
    void talk(Ws& ws) {
        // The server accepts incoming messages up to 8 MiB (8 << 20 bytes).
        ws.read_message_max(8u << 20);
        ws.accept();
        for (;;) {
            beast::flat_buffer buffer;
            boost::system::error_code ec;
            ws.read(buffer, ec);
            // Only websocket::error::closed means the client sent a close frame, whose code and
            // reason are then recorded. Other errors, such as a dropped socket, end the loop with
            // closeFrame still false.
            if (ec) {
                std::lock_guard lock(mutex_);
                if (ec == websocket::error::closed) {
                    seen_.closeFrame = true;
                    seen_.closeCode = ws.reason().code;
                    seen_.closeReason =
                        std::string(ws.reason().reason.data(), ws.reason().reason.size());
                }
                return;
            }
            // Every message is recorded before the mode acts on it, so all modes report what they
            // read.
            auto data = buffer.data();
            auto begin = static_cast<const std::uint8_t*>(data.data());
            Bytes message(begin, begin + data.size());
            {
                std::lock_guard lock(mutex_);
                seen_.messages.push_back(message);
            }
            switch (mode_) {
                case Mode::echo:
                    // The text reply lets the transport test that a text message is reported by
                    // kind, with its content left out.
                    if (asChars(message) == "text?") {
                        ws.text(true);
                        ws.write(asio::buffer(std::string("bonjour")));
                    } else {
                        ws.binary(true);
                        // Echoes the received bytes as a binary message.
                        ws.write(buffer.data());
                    }
                    break;
                case Mode::closeWithCode:
                    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code_),
                                                     reason_));
                    // Beast's close reads until the client's answer: nothing more to do.
                    return;
                case Mode::echoThenClose:
                    ws.binary(true);
                    ws.write(buffer.data());
                    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code_),
                                                     reason_));
                    return;
                case Mode::rawClose: {
                    // A close frame Beast would not write itself: unmasked, final, opcode 8.
                    Bytes frame{0x88, static_cast<std::uint8_t>(reason_.size())};
                    frame.insert(frame.end(), reason_.begin(), reason_.end());
                    asio::write(ws.next_layer(), asio::buffer(frame));
                    // The client answers (Beast fails the connection with 1002) and waits for the
                    // server to end the TCP connection, which leaving this scope does.
                    char c[512];
                    boost::system::error_code ignored;
                    ws.next_layer().read_some(asio::buffer(c), ignored);
                    return;
                }
                case Mode::sink:
                    break;
                case Mode::dropAfterFirst:
                    // Closes the TCP socket under the WebSocket layers without any close frame, so
                    // the client sees an abrupt drop.
                    beast::get_lowest_layer(ws).close();
                    return;
                case Mode::silentTcp:
                case Mode::httpStatus:
                    return;
            }
        }
    }

    // code_ is a WebSocket close code in the close modes and an HTTP status in httpStatus. reason_
    // is the close reason, or the whole raw close payload in rawClose.
    Mode mode_;
    int code_;
    std::string reason_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::optional<asio::ssl::context> tls_;
    unsigned short port_ = 0;
    int acceptorFd_ = -1;
    // Written by the server thread and read by the destructor on the test's thread, hence atomic;
    // -1 until a connection is accepted.
    std::atomic<int> connectionFd_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::promise<void> done_;
    std::mutex mutex_;
    Seen seen_;
};

// The CA file variable for the duration of a test (set before any transport starts).
class ScopedCaFile {
  public:
    // Unsetting in the destructor clears the variable instead of restoring an earlier value.
    explicit ScopedCaFile(const std::string& path) {
        ::setenv(WebSocketTransport::caFileVariable, path.c_str(), 1);
    }
    ~ScopedCaFile() { ::unsetenv(WebSocketTransport::caFileVariable); }
};

struct Received {
    ErrorPtr error;
    TunnelInbound inbound;
};

// The promise is shared with the callback, so a completion that arrives after the 20 s timeout
// still has a live promise. On timeout the default Received has no error, so a caller's
// ASSERT_TRUE(error) also fails.
Received receiveOne(TunnelTransport& t) {
    auto p = std::make_shared<std::promise<Received>>();
    t.receive([p](ErrorPtr e, TunnelInbound in) { p->set_value({e, std::move(in)}); });
    auto f = p->get_future();
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "no receive completion";
        return {};
    }
    return f.get();
}

// The future holds a null ErrorPtr when the send succeeded and the error when it failed.
std::future<ErrorPtr> sendOne(TunnelTransport& t, Bytes message) {
    auto p = std::make_shared<std::promise<ErrorPtr>>();
    t.send(std::move(message), [p](ErrorPtr e) { p->set_value(e); });
    return p->get_future();
}

// Rethrows to test the exception's type. The NetworkError is copied into a thread-local so the
// returned pointer stays valid after the catch block, until the next call on the same thread.
// storage receives the description for failure messages; other types give nullptr.
const NetworkError* asNetworkError(const ErrorPtr& e, std::string& storage) {
    static thread_local std::optional<NetworkError> held;
    try {
        std::rethrow_exception(e);
    } catch (const NetworkError& n) {
        held = n;
        storage = n.description();
        return &*held;
    } catch (...) {
        return nullptr;
    }
}

// Byte i is seed + 7·i modulo 256; for seed 1 that is 1, 8, 15, … Since 7 is odd the sequence
// repeats only every 256 bytes, and different seeds keep messages distinguishable.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return b;
}

class WebSocketTransportTest : public ::testing::TestWithParam<bool> {
  protected:
    bool secure() const { return GetParam(); }
    // For wss, generates a certificate, writes its CA into a directory unique to the process and
    // test name, and sets the CA variable through ScopedCaFile.
    void SetUp() override {
        if (secure()) {
            cert_ = dev::DevCertificate::generate();
            caDir_ = std::filesystem::temp_directory_path() /
                     ("ovane-ca-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
            ca_.emplace(cert_.writeCa(caDir_).string());
        }
    }
    void TearDown() override {
        // The variable is unset before the directory holding the CA file is removed.
        ca_.reset();
        if (!caDir_.empty()) {
            std::filesystem::remove_all(caDir_);
        }
    }
    // Null for plain ws, so the server runs without TLS.
    const dev::DevCertificate* tls() const { return secure() ? &cert_ : nullptr; }

    dev::DevCertificate cert_;
    std::filesystem::path caDir_;
    std::optional<ScopedCaFile> ca_;
};

TEST_P(WebSocketTransportTest, BinaryMessagesRoundTripUpToTheMaximumSize) {
    TestServer server(TestServer::Mode::echo, tls());
    WebSocketTransport t(server.url());
    // Sent before the socket opens: queued until it does.
    auto small = sendOne(t, pattern(10, 1));
    // The 10-byte message was queued before resume; the three echoes must come back in sending
    // order, the empty message included.
    t.resume();
    auto largest = sendOne(t, pattern(WebSocketTransport::maxMessageSize, 2));
    auto empty = sendOne(t, {});

    for (const auto& expected :
         {pattern(10, 1), pattern(WebSocketTransport::maxMessageSize, 2), Bytes{}}) {
        auto r = receiveOne(t);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.inbound.kind, TunnelInbound::Kind::binary);
        EXPECT_TRUE(r.inbound.data == expected) << "size " << r.inbound.data.size();
    }
    EXPECT_FALSE(small.get());
    EXPECT_FALSE(largest.get());
    EXPECT_FALSE(empty.get());

    // A text message is reported as such, without its content.
    EXPECT_FALSE(sendOne(t, toBytes("text?")).get());
    auto text = receiveOne(t);
    ASSERT_FALSE(text.error);
    EXPECT_EQ(text.inbound.kind, TunnelInbound::Kind::text);
    EXPECT_TRUE(text.inbound.data.empty());

    // closeCode() reports only a code the server sent first; here the client initiated the close
    // and the server only answered, so it stays 0.
    t.cancel(4002, std::string("client_closed"));
    auto seen = server.finished();
    EXPECT_TRUE(seen.closeFrame);
    EXPECT_EQ(seen.closeCode, 4002);
    EXPECT_EQ(seen.closeReason, "client_closed");
    EXPECT_EQ(t.closeCode(), 0);  // the client closed, the server only answered
}

TEST_P(WebSocketTransportTest, TheSocketsOwnFiguresAreReadOnceConnected) {
    TestServer server(TestServer::Mode::echo, tls());
    WebSocketTransport t(server.url());
    EXPECT_FALSE(t.socketFigures().has_value()) << "no socket yet";
    t.resume();
    // A 300000-byte round trip gives the socket measurable round-trip and delivery figures.
    EXPECT_FALSE(sendOne(t, pattern(300000, 3)).get());
    ASSERT_FALSE(receiveOne(t).error);
    // Read after each write on the connection's strand; a reading also asks for a fresh one.
    std::optional<SocketFigures> figures;
    // Polls up to 100 times, 10 ms apart (about 1 s), until figures appear.
    for (int i = 0; i < 100 && !(figures = t.socketFigures()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(figures.has_value());
    EXPECT_GT(figures->minRttMicros, 0);
    EXPECT_GE(figures->rttMicros, figures->minRttMicros);
    EXPECT_GT(figures->deliveryRate, 0);
    EXPECT_GE(figures->unsentBytes, 0);
    // The unsent bytes may exceed the limit by at most 65536.
    EXPECT_LE(figures->unsentBytes, socket_figures::unsentLimitBytes + 65536);
    t.cancel(false);
}

TEST_P(WebSocketTransportTest, AnOversizedIncomingMessageFailsTheConnection) {
    TestServer server(TestServer::Mode::echo, tls());
    WebSocketTransport t(server.url());
    t.resume();
    // The echo server sends back one byte more than the transport accepts, so the receive fails
    // with a NetworkError.
    sendOne(t, pattern(WebSocketTransport::maxMessageSize + 1, 3));
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    EXPECT_NE(asNetworkError(r.error, text), nullptr) << text;
    // Nothing works after a failure.
    EXPECT_TRUE(sendOne(t, {1}).get());
    EXPECT_TRUE(receiveOne(t).error);
}

TEST_P(WebSocketTransportTest, ACloseWithCodeGoesOutAfterEveryEarlierMessage) {
    TestServer server(TestServer::Mode::sink, tls());
    WebSocketTransport t(server.url());
    t.resume();
    std::vector<std::future<ErrorPtr>> sends;
    // Twenty 100000-byte messages, each with its own seed, are queued before the close with a
    // code.
    for (std::uint8_t i = 0; i < 20; ++i) {
        sends.push_back(sendOne(t, pattern(100000, i)));
    }
    t.cancel(4403, std::string("fingerprint_rejected"));
    auto late = sendOne(t, {9});
    auto seen = server.finished();
    // The server must receive all twenty, in order and intact, before the close frame with 4403
    // and its reason.
    ASSERT_EQ(seen.messages.size(), 20u);
    for (std::uint8_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(seen.messages[i] == pattern(100000, i)) << int(i);
    }
    EXPECT_TRUE(seen.closeFrame);
    EXPECT_EQ(seen.closeCode, 4403);
    EXPECT_EQ(seen.closeReason, "fingerprint_rejected");
    for (auto& s : sends) {
        EXPECT_FALSE(s.get());
    }
    // A send made after the close was requested must fail, while every earlier one succeeded.
    EXPECT_TRUE(late.get()) << "a message after the close is refused";
}

TEST_P(WebSocketTransportTest, CancelWithoutCodeIsGoingAwayOrAnAbruptDrop) {
    // cancel(false) must send a 1001 close frame with no reason; cancel(true) must drop the
    // connection without any close frame.
    for (bool abnormal : {false, true}) {
        SCOPED_TRACE(abnormal ? "abnormal" : "going away");
        TestServer server(TestServer::Mode::echo, tls());
        WebSocketTransport t(server.url());
        t.resume();
        EXPECT_FALSE(sendOne(t, {1, 2, 3}).get());
        EXPECT_FALSE(receiveOne(t).error);
        t.cancel(abnormal);
        auto seen = server.finished();
        EXPECT_EQ(seen.closeFrame, !abnormal);
        EXPECT_EQ(seen.closeCode, abnormal ? 0 : 1001);
        EXPECT_EQ(seen.closeReason, "");
    }
}

TEST_P(WebSocketTransportTest, TheServersCloseCodeAndReasonAreKept) {
    TestServer server(TestServer::Mode::closeWithCode, tls(), 4408, "session_expired");
    WebSocketTransport t(server.url());
    t.resume();
    sendOne(t, {1});
    auto r = receiveOne(t);
    EXPECT_TRUE(r.error);
    // The code and reason the server closed with are kept on the transport after the receive
    // fails.
    EXPECT_EQ(t.closeCode(), 4408);
    EXPECT_EQ(t.closeReason(), std::optional<std::string>("session_expired"));
    server.finished();
}

TEST_P(WebSocketTransportTest, TheCloseCodeIsFoundAfterMessagesOfEveryLengthForm) {
    // 7-bit, 16-bit and 64-bit payload lengths come before the close frame.
    for (std::size_t size : {std::size_t(10), std::size_t(300), std::size_t(70000)}) {
        SCOPED_TRACE(size);
        TestServer server(TestServer::Mode::echoThenClose, tls(), 4001, "operator_closed");
        WebSocketTransport t(server.url());
        t.resume();
        sendOne(t, pattern(size, 5));
        auto echo = receiveOne(t);
        ASSERT_FALSE(echo.error);
        EXPECT_TRUE(echo.inbound.data == pattern(size, 5));
        EXPECT_TRUE(receiveOne(t).error);
        EXPECT_EQ(t.closeCode(), 4001);
        EXPECT_EQ(t.closeReason(), std::optional<std::string>("operator_closed"));
        server.finished();
    }
}

TEST_P(WebSocketTransportTest, CloseFramesTheLibraryRefusesStillGiveTheirCode) {
    // Builds a raw close payload: the code in two big-endian bytes followed by the reason; for
    // example, 4001 gives 0x0F, 0xA1.
    auto payload = [](int code, std::string reason) {
        std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        return p + reason;
    };
    const struct {
        const char* what;
        std::string payload;
        int code;
        std::optional<std::string> reason;
        SessionEnding::Case ending;
    } cases[] = {
        {"reason not UTF-8", payload(4001, "operator_closed\xFF"), 4001, "operator_closed\uFFFD",
         SessionEnding::Case::closedByOperator},
        {"truncated UTF-8", payload(4408, "session_expired\xC3"), 4408, "session_expired\uFFFD",
         SessionEnding::Case::expired},
        {"reserved code", payload(1014, "bad gateway"), 1014, "bad gateway",
         SessionEnding::Case::unknown},
        {"code below 1000", payload(999, ""), 999, std::nullopt, SessionEnding::Case::unknown},
        {"one byte", std::string(1, '\x0f'), 1005, std::nullopt, SessionEnding::Case::unknown},
        {"no status", "", 1005, std::nullopt, SessionEnding::Case::unknown},
    };
    // Invalid UTF-8 in a reason must come back with U+FFFD in its place. A reserved code or one
    // below 1000 is kept as sent. A single byte or an empty payload must give code 1005 with no
    // reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server(TestServer::Mode::rawClose, tls(), 0, c.payload);
        WebSocketTransport t(server.url());
        t.resume();
        sendOne(t, {1});
        EXPECT_TRUE(receiveOne(t).error);
        EXPECT_EQ(t.closeCode(), c.code);
        EXPECT_EQ(t.closeReason(), c.reason);
        // What the tunnel makes of it: the relay's close, never a lost network.
        auto ending = SessionEnding::from(
            std::make_exception_ptr(TunnelError::closed(t.closeCode(), t.closeReason())));
        EXPECT_EQ(ending.kind(), c.ending) << ending.technicalDetail();
        server.finished();
    }
}

TEST_P(WebSocketTransportTest, AnUpgradeAnsweredWithAServerErrorIsAnUnavailableRelay) {
    // 5xx answers must mean an unavailable relay; 403 and 404 must count as a lost network. The
    // error text must contain the status number in every case.
    const struct {
        int status;
        SessionEnding::Case ending;
    } cases[] = {
        {503, SessionEnding::Case::relayUnavailable}, {500, SessionEnding::Case::relayUnavailable},
        {502, SessionEnding::Case::relayUnavailable}, {404, SessionEnding::Case::networkLost},
        {403, SessionEnding::Case::networkLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TestServer server(TestServer::Mode::httpStatus, tls(), c.status);
        WebSocketTransport t(server.url());
        t.resume();
        auto r = receiveOne(t);
        std::string text;
        ASSERT_TRUE(r.error);
        EXPECT_NE(asNetworkError(r.error, text), nullptr);
        EXPECT_NE(text.find(std::to_string(c.status)), std::string::npos) << text;
        EXPECT_EQ(SessionEnding::from(r.error).kind(), c.ending) << text;
        server.finished();
    }
}

TEST_P(WebSocketTransportTest, AnAbruptDropIsAFailureWithoutCloseCode) {
    TestServer server(TestServer::Mode::dropAfterFirst, tls());
    WebSocketTransport t(server.url());
    t.resume();
    sendOne(t, {1});
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    EXPECT_NE(asNetworkError(r.error, text), nullptr);
    // Without a close frame there is neither a code nor a reason.
    EXPECT_EQ(t.closeCode(), 0);
    EXPECT_EQ(t.closeReason(), std::nullopt);
}

TEST_P(WebSocketTransportTest, ASilentServerTimesOut) {
    TestServer server(TestServer::Mode::silentTcp, tls());
    WebSocketTransport::Options options;
    // The server accepts TCP and never answers, so the 300 ms step timeout ends the attempt. The
    // message queued before resume must fail along with it.
    options.stepTimeout = 300ms;
    WebSocketTransport t(server.url(), options, IoPool::shared().context());
    auto pending = sendOne(t, {1});
    t.resume();
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    const NetworkError* n = asNetworkError(r.error, text);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->code().message(), boost::system::error_code(beast::error::timeout).message())
        << text;
    EXPECT_TRUE(pending.get()) << "the queued message fails with the connection";
    EXPECT_EQ(SessionEnding::from(r.error).kind(), SessionEnding::Case::networkLost);
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, WebSocketTransportTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "wss" : "ws"; });

TEST(WebSocketTransport, ADeadPortFailsAtOnce) {
    unsigned short port;
    {
        asio::io_context ioc;
        tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    WebSocketTransport::Options options;
    // The one-hour step timeout keeps a timeout from deciding the outcome.
    options.stepTimeout = 1h;  // only a refusal can end this attempt
    WebSocketTransport t("ws://127.0.0.1:" + std::to_string(port) + "/ws/agent", options,
                         IoPool::shared().context());
    t.resume();
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    const NetworkError* n = asNetworkError(r.error, text);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->code().value(), ECONNREFUSED) << text;
    // Nothing listens where the relay should: the relay is down, the network is not.
    EXPECT_EQ(SessionEnding::from(r.error).kind(), SessionEnding::Case::relayUnavailable);
}

TEST(WebSocketTransport, ANameThatDoesNotResolveIsANetworkLoss) {
    // A name that never resolves (the .invalid domain): the person's network or its resolver
    // is at fault, not the relay.
    WebSocketTransport::Options options;
    // The 20 s step timeout leaves room for the resolver to answer that the name does not exist.
    options.stepTimeout = 20s;
    WebSocketTransport t("ws://relay.nonexistent.invalid:9/ws/agent", options,
                         IoPool::shared().context());
    t.resume();
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    EXPECT_NE(asNetworkError(r.error, text), nullptr) << text;
    EXPECT_EQ(SessionEnding::from(r.error).kind(), SessionEnding::Case::networkLost) << text;
}

// No CA variable is set, so the freshly generated certificate is not trusted. The TLS handshake
// fails, the error text mentions TLS, and the server records no message.
TEST(WebSocketTransport, AnUntrustedCertificateIsRefused) {
    auto cert = dev::DevCertificate::generate();
    TestServer server(TestServer::Mode::echo, &cert);
    WebSocketTransport t(server.url());
    t.resume();
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    EXPECT_NE(asNetworkError(r.error, text), nullptr);
    EXPECT_NE(text.find("TLS"), std::string::npos) << text;
    EXPECT_TRUE(server.finished().messages.empty());
    EXPECT_EQ(SessionEnding::from(r.error).kind(), SessionEnding::Case::networkLost);
}

TEST(WebSocketTransport, AnUnreadableCaFileIsAnError) {
    // The CA variable names a file that does not exist; the error text must name that path.
    ScopedCaFile ca("/nonexistent/ca.pem");
    WebSocketTransport t("wss://127.0.0.1:1/ws/agent");
    t.resume();
    auto r = receiveOne(t);
    std::string text;
    ASSERT_TRUE(r.error);
    EXPECT_NE(asNetworkError(r.error, text), nullptr);
    EXPECT_NE(text.find("/nonexistent/ca.pem"), std::string::npos) << text;
}

TEST(RelayUrl, ParsesWsAndWssAndRefusesTheRest) {
    struct Case {
        const char* url;
        bool ok;
        bool secure;
        const char* host;
        const char* port;
        const char* target;
        const char* hostHeader;
    };
    // Expected parses: default ports 80 and 443, "/" as the target when the path is empty, and the
    // query kept. IPv6 brackets are stripped from the host but kept in the host header, which
    // omits a default port. Refused: other schemes, an empty host, port 0, 65536 or non-numeric,
    // user info, and an unclosed bracket.
    const Case cases[] = {
        {"ws://127.0.0.1:8080/ws/agent", true, false, "127.0.0.1", "8080", "/ws/agent",
         "127.0.0.1:8080"},
        {"wss://relay.example/ws/agent", true, true, "relay.example", "443", "/ws/agent",
         "relay.example"},
        {"ws://h", true, false, "h", "80", "/", "h"},
        {"ws://h?code=1", true, false, "h", "80", "/?code=1", "h"},
        {"wss://[::1]:9/x?y=1", true, true, "::1", "9", "/x?y=1", "[::1]:9"},
        {"http://h/ws", false, false, "", "", "", ""},
        {"ws://", false, false, "", "", "", ""},
        {"ws://:80/x", false, false, "", "", "", ""},
        {"ws://h:0/", false, false, "", "", "", ""},
        {"ws://h:65536/", false, false, "", "", "", ""},
        {"ws://h:8a/", false, false, "", "", "", ""},
        {"ws://user@h/", false, false, "", "", "", ""},
        {"ws://[::1/", false, false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        if (!c.ok) {
            EXPECT_THROW(RelayUrl::parse(c.url), NetworkError);
            continue;
        }
        auto u = RelayUrl::parse(c.url);
        EXPECT_EQ(u.secure, c.secure);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.target, c.target);
        EXPECT_EQ(u.hostHeader(), c.hostHeader);
    }
}

// An unparsable URL must not throw from the constructor or resume; it fails through the receive
// and send completions.
TEST(WebSocketTransport, ABadUrlFailsTheAttemptNotTheCaller) {
    WebSocketTransport t("http://127.0.0.1/ws/agent");
    t.resume();
    EXPECT_TRUE(receiveOne(t).error);
    EXPECT_TRUE(sendOne(t, {1}).get());
}

}  // namespace
}  // namespace vazodizovo
