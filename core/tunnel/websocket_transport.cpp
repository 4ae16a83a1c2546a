// Longer than most files, for a reason: nearly all of it is one class, the life of one connection
// (resolve, connect, TLS, upgrade, the read loop, the write queue, the closing handshake), whose
// handlers share one strand and one set of fields. Cut across files it would read as several
// objects while it is one state machine. The pieces that stand alone live elsewhere: the close
// frame follower (close_frame_watch), the TLS policy (support/tls_client), the socket figures.

#include "core/tunnel/websocket_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <type_traits>
#include <variant>

#include "core/support/beast.hpp"
#include "core/support/io_pool.hpp"
#include "core/support/text.hpp"
#include "core/support/tls_client.hpp"
#include "core/support/url.hpp"
#include "core/tunnel/close_frame_watch.hpp"
#include "core/tunnel/socket_figures.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

NetworkError networkError(const std::string& what, const boost::system::error_code& ec) {
    return NetworkError(what + " : " + ec.message(), std::error_code(ec));
}

ErrorPtr errorPtr(const std::string& what, const boost::system::error_code& ec) {
    return std::make_exception_ptr(networkError(what, ec));
}

// A control frame carries at most 123 bytes of reason; cut on a character boundary.
std::string fitCloseReason(std::string reason) {
    // Reasons of 123 bytes or fewer pass unchanged, so only a longer one reaches the loop, where
    // reason[123] is always a valid index.
    constexpr std::size_t kMax = 123;
    if (reason.size() <= kMax) {
        return reason;
    }
    std::size_t cut = kMax;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut steps back until it sits
    // on the start of one; with a two-byte character in bytes 122 and 123, reason[123] is a
    // continuation byte, cut becomes 122 and the result keeps 122 bytes without that character.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    reason.resize(cut);
    return reason;
}

// Codes an endpoint may put in a close frame (RFC 6455 7.4).
bool isSendableCloseCode(int code) {
    // Any other code (below 1000, 1004 to 1006, 1015 to 2999, 5000 and up) makes requestClose end
    // the connection with no close frame at all.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// A read handler that shows the bytes it was given to a watcher before passing them on. It keeps
// the wrapped handler's executor and allocator, so Beast's operations run where they would.
template <class Handler, class Buffers>
class ShownRead {
  public:
    using OnBytes = std::function<void(const std::uint8_t*, std::size_t)>;
    // onBytes points at the watcher stored in the WatchedStream, so that stream must outlive the
    // read; the function is checked for emptiness when the read ends, not when it starts.
    ShownRead(Handler handler, const Buffers& buffers, const OnBytes* onBytes)
        : handler_(std::move(handler)), buffers_(buffers), onBytes_(onBytes) {}

    using executor_type = asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler_); }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
        return asio::get_associated_allocator(handler_);
    }

    // Shows exactly the n bytes that arrived, walking the buffers in order and splitting n across
    // them: with n of 10 over buffers of 6 and 8 bytes, the watcher sees 6 then 4. It runs even
    // when ec is set, then hands ec and n on unchanged.
    void operator()(const boost::system::error_code& ec, std::size_t n) {
        if (*onBytes_) {
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers_);
                 left > 0 && it != asio::buffer_sequence_end(buffers_); ++it) {
                asio::mutable_buffer b(*it);
                std::size_t take = std::min(left, b.size());
                (*onBytes_)(static_cast<const std::uint8_t*>(b.data()), take);
                left -= take;
            }
        }
        std::move(handler_)(ec, n);
    }

  private:
    Handler handler_;
    Buffers buffers_;
    const OnBytes* onBytes_;
};

// The layer just under the WebSocket stream (above TLS): it passes everything through and shows
// every byte read to a watcher. The WebSocket layer refuses some close frames without reporting
// them; the watcher still sees what the relay sent.
template <class Next>
class WatchedStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    using OnBytes = std::function<void(const std::uint8_t*, std::size_t)>;

    // The arguments build the layer below: the strand alone for a plain TCP stream, the strand and
    // the TLS context for a TLS stream.
    template <class... Args>
    explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    // Set before the first read; called on the stream's executor.
    void onBytes(OnBytes f) { onBytes_ = std::move(f); }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        // The initiation gets the final completion handler and wraps it, so every read completion
        // passes through ShownRead before reaching Beast's own handler.
        return asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
            [this](auto&& h, const MutableBuffers& b) {
                using H = std::decay_t<decltype(h)>;
                next_.async_read_some(b, ShownRead<H, MutableBuffers>(std::move(h), b, &onBytes_));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        // Writes pass straight through; only reads are watched.
        return next_.async_write_some(buffers, std::forward<WriteHandler>(handler));
    }

  private:
    Next next_;
    OnBytes onBytes_;
};

// The WebSocket closing handshake ends the layer below ours.
template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, WatchedStream<Next>& stream, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    // Beast finds these overloads by argument-dependent lookup on the layer under the WebSocket
    // stream; each hands the teardown to the wrapped layer, so the TLS or TCP shutdown happens as
    // it would without the watcher.
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Next>
void teardown(beast::role_type role, WatchedStream<Next>& stream, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace

RelayUrl RelayUrl::parse(const std::string& url) {
    // Every refusal is the same NetworkError with invalid_argument, naming the whole URL.
    auto invalid = [&] {
        return NetworkError("adresse de relais invalide : " + url,
                            std::make_error_code(std::errc::invalid_argument));
    };
    auto parsed = Url::parse(url);
    if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss")) {
        throw invalid();
    }
    RelayUrl r;
    r.secure = parsed->scheme == "wss";
    r.host = parsed->host;
    // A URL without a port takes the scheme's default: 443 for wss, 80 for ws.
    r.port = parsed->port.empty() ? (r.secure ? "443" : "80") : parsed->port;
    // An explicit port of 0 is refused; the port string is kept as written for the resolver and
    // the Host header.
    if (std::stoul(r.port) == 0) {
        throw invalid();
    }
    r.target = parsed->target();
    return r;
}

std::string RelayUrl::hostHeader() const {
    // A host containing a colon is taken as an IPv6 literal and bracketed; the port is added only
    // when it differs from the scheme's default, so host ::1 on wss with port 8443 gives
    // [::1]:8443, while wss on 443 gives just [::1].
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    bool defaultPort = (secure && port == "443") || (!secure && port == "80");
    return defaultPort ? h : h + ":" + port;
}

// Everything runs on the connection's strand; the public methods only post to it. The close code
// and reason are also read from other threads, under the mutex.
class WebSocketTransport::Connection : public std::enable_shared_from_this<Connection> {
  public:
    using PlainWs = websocket::stream<WatchedStream<beast::tcp_stream>>;
    using TlsWs = websocket::stream<WatchedStream<beast::ssl_stream<beast::tcp_stream>>>;

    // A write that failed while a read was under way waits this long for that read, which may be
    // bringing the relay's close frame.
    static constexpr auto writeFailureGrace = std::chrono::seconds(1);

    // The resolver and both timers are bound to the strand, so their handlers run there alongside
    // the stream's; the stream itself is only built in start.
    Connection(std::string url, Options options, asio::io_context& context)
        : url_(std::move(url)),
          options_(options),
          strand_(asio::make_strand(context)),
          resolver_(strand_),
          stepTimer_(strand_),
          closeTimer_(strand_) {}

    void resume() {
        // start runs only from idle, so a second resume, or one after a cancel, does nothing.
        asio::post(strand_, [self = shared_from_this()] { self->start(); });
    }

    void send(OutboundMessage message, SendCompletion completion) {
        asio::post(strand_, [self = shared_from_this(), m = std::move(message),
                             c = std::move(completion)]() mutable {
            // An empty close field marks an ordinary message.
            self->queueWrite(Outgoing{std::move(m), std::move(c), {}});
        });
    }

    void receive(ReceiveHandler handler) {
        asio::post(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
            self->armReceive(std::move(h));
        });
    }

    void cancelAbnormal() {
        asio::post(strand_, [self = shared_from_this()] {
            // Ends at once with operation_aborted: no close frame is sent, whatever the phase.
            self->fail(errorPtr("connexion au relais abandonnée", asio::error::operation_aborted));
        });
    }

    // The owner let go. A close it asked for still runs to its end (the writes queued before it,
    // the close frame, the relay's answer), bounded by the close timer; anything else stops now.
    void release() {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->closeQueued_) {
                self->fail(
                    errorPtr("connexion au relais abandonnée", asio::error::operation_aborted));
            }
        });
    }

    void cancelWithCode(int code, std::optional<std::string> reason) {
        asio::post(strand_, [self = shared_from_this(), code, r = std::move(reason)]() mutable {
            // A missing reason becomes an empty string; a given one is cut to what fits in a close
            // frame before it reaches requestClose.
            self->requestClose(code, r ? fitCloseReason(std::move(*r)) : std::string());
        });
    }

    int closeCode() const {
        // Stays 0 until watchBytes finds a close frame from the relay that does not answer one of
        // ours.
        std::lock_guard lock(mutex_);
        return closeCode_;
    }
    // The latest figures; a fresh reading is asked for at once.
    std::optional<SocketFigures> socketFigures() {
        // The posted sample runs later on the strand, so this call returns the value from before
        // it, or nullopt if no sample was ever taken while open or closing.
        asio::post(strand_, [self = shared_from_this()] { self->sampleFigures(); });
        std::lock_guard lock(mutex_);
        return figures_;
    }
    std::optional<std::string> closeReason() const {
        std::lock_guard lock(mutex_);
        return closeReason_;
    }

  private:
    // Moves forward only: idle to connecting in start, to open after the upgrade, to closing when
    // the close frame is written, and to done in fail from any phase; done never changes again.
    enum class Phase { idle, connecting, open, closing, done };

    struct CloseRequest {
        int code = 0;
        std::string reason;
    };
    // A close request is queued as an Outgoing with no message and no completion, so it is written
    // only after every message queued before it.
    struct Outgoing {
        OutboundMessage message;
        SendCompletion completion;
        std::optional<CloseRequest> close;  // set for the close that follows earlier writes
    };
    // A write that failed while a read was in flight: its error and completion are held until that
    // read ends or the grace timer fires.
    struct FailedWrite {
        ErrorPtr error;
        SendCompletion completion;
    };

    // Runs f on whichever stream start built; before that, or when start failed before building
    // one, it does nothing, which lets fail and sampleFigures be called in any phase.
    template <class F>
    void withWs(F&& f) {
        std::visit(
            [&](auto& ws) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                    f(*ws);
                }
            },
            ws_);
    }

    template <class Ws>
    static beast::tcp_stream& lowest(Ws& ws) {
        // Goes through the WatchedStream and, for TLS, the ssl_stream, down to the tcp_stream that
        // owns the socket and its expiry.
        return beast::get_lowest_layer(ws);
    }

    void start() {
        if (phase_ != Phase::idle) {
            return;
        }
        // Set before the try, so a bad URL or TLS setup error reaches fail from connecting and
        // ends in done.
        phase_ = Phase::connecting;
        try {
            relay_ = RelayUrl::parse(url_);
            if (relay_.secure) {
                // tls_ is declared before ws_, so the TLS context the stream refers to is
                // destroyed after the stream.
                tls_.emplace(ssl::context::tls_client);
                configureTls(*tls_);
                ws_ = std::make_unique<TlsWs>(strand_, *tls_);
            } else {
                ws_ = std::make_unique<PlainWs>(strand_);
            }
            withWs([this](auto& ws) {
                // The watcher captures this without a shared pointer; it is stored in the stream
                // that this connection owns.
                ws.next_layer().onBytes(
                    [this](const std::uint8_t* data, std::size_t size) { watchBytes(data, size); });
            });
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // On expiry the resolver is cancelled, so the resolve completes with an error, which
        // timedOut_ then turns into beast::error::timeout.
        armStepTimer([this] { resolver_.cancel(); });
        resolver_.async_resolve(
            relay_.host, relay_.port,
            [self = shared_from_this()](const boost::system::error_code& ec,
                                        tcp::resolver::results_type results) {
                self->stepTimer_.cancel();
                // If fail ran while the step was pending, phase is done and the late completion is
                // dropped; the same check guards each connection step below.
                if (self->phase_ != Phase::connecting) {
                    return;
                }
                if (ec) {
                    self->fail(errorPtr("adresse du relais introuvable",
                                        self->timedOut_ ? beast::error::timeout : ec));
                    return;
                }
                self->withWs([&](auto& ws) { self->connect(ws, results); });
            });
    }

    static void configureTls(ssl::context& ctx) {
        tls::configureClientContext(ctx.native_handle());
    }

    template <class Ws>
    void connect(Ws& ws, const tcp::resolver::results_type& results) {
        // The tcp_stream's own expiry bounds the connect; when it runs out the connect fails with
        // Beast's timeout error.
        lowest(ws).expires_after(options_.stepTimeout);
        // ws is captured by reference; it stays alive because self, which owns the stream, is
        // captured too.
        lowest(ws).async_connect(
            results, [self = shared_from_this(), &ws](const boost::system::error_code& ec,
                                                      const tcp::endpoint&) {
                if (self->phase_ != Phase::connecting) {
                    return;
                }
                if (ec) {
                    self->fail(errorPtr("relais injoignable", ec));
                    return;
                }
                // Applied to the native socket right after it connects, before any TLS or
                // WebSocket byte goes out.
                socket_figures::limitUnsent(lowest(ws).socket().native_handle());
                // Chosen at compile time: only the TLS stream has a TLS handshake to do.
                if constexpr (std::is_same_v<Ws, TlsWs>) {
                    self->tlsHandshake(ws);
                } else {
                    self->wsHandshake(ws);
                }
            });
    }

    void tlsHandshake(TlsWs& ws) {
        // Two layers down: through the WatchedStream to the ssl_stream that does the handshake.
        auto& tlsStream = ws.next_layer().next_layer();
        SSL* ssl = tlsStream.native_handle();
        // Must run before the handshake so it applies to it; a false return ends the connection
        // before the handshake starts.
        bool ok = tls::expectPeerName(ssl, relay_.host);
        if (!ok) {
            fail(errorPtr("échec de la négociation TLS avec le relais",
                          asio::error::invalid_argument));
            return;
        }
        // The expiry is set anew, so the TLS handshake gets a full step of its own.
        lowest(ws).expires_after(options_.stepTimeout);
        tlsStream.async_handshake(
            ssl::stream_base::client,
            [self = shared_from_this(), &ws](const boost::system::error_code& ec) {
                if (self->phase_ != Phase::connecting) {
                    return;
                }
                if (ec) {
                    self->fail(errorPtr("échec de la négociation TLS avec le relais", ec));
                    return;
                }
                self->wsHandshake(ws);
            });
    }

    template <class Ws>
    void wsHandshake(Ws& ws) {
        // From here the WebSocket layer keeps its own time-outs.
        lowest(ws).expires_never();
        // The WebSocket timeouts replace the tcp_stream expiry: handshake_timeout bounds the
        // upgrade, idle_timeout with keep-alive pings bounds silence after it.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = options_.stepTimeout;
        t.idle_timeout = options_.idleTimeout;
        t.keep_alive_pings = true;
        ws.set_option(t);
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "ovane-vaviri-agent");
        }));
        // A message larger than maxMessageSize makes the read fail, which ends the connection
        // through onRead.
        ws.read_message_max(maxMessageSize);
        // Every outgoing message goes as one binary frame: binary mode, and no splitting into
        // fragments.
        ws.binary(true);
        ws.auto_fragment(false);
        // upgradeAnswer_ is a member so the relay's HTTP answer is still there when the handshake
        // fails with upgrade_declined.
        ws.async_handshake(
            upgradeAnswer_, relay_.hostHeader(), relay_.target,
            [self = shared_from_this()](const boost::system::error_code& ec) {
                if (self->phase_ != Phase::connecting) {
                    return;
                }
                if (ec == websocket::error::upgrade_declined) {
                    // The relay answered, but not with a WebSocket: its HTTP status says why.
                    int status = self->upgradeAnswer_.result_int();
                    // UpgradeDeclined carries the HTTP status, so the caller can tell a refusing
                    // relay from a network failure.
                    self->fail(std::make_exception_ptr(UpgradeDeclined(
                        "échec de l'ouverture WebSocket avec le relais : réponse HTTP " +
                            std::to_string(status),
                        status)));
                    return;
                }
                if (ec) {
                    self->fail(errorPtr("échec de l'ouverture WebSocket avec le relais", ec));
                    return;
                }
                // A receive or send made while connecting was only stored; serving them starts
                // here.
                self->phase_ = Phase::open;
                self->pumpReads();
                self->pumpWrites();
            });
    }

    template <class F>
    void armStepTimer(F onExpiry) {
        // Reset on each arming, so an earlier step's timeout does not mark the current one.
        timedOut_ = false;
        stepTimer_.expires_after(options_.stepTimeout);
        stepTimer_.async_wait(
            [self = shared_from_this(), onExpiry](const boost::system::error_code& ec) {
                // A cancelled wait completes with an error and does nothing; only a real expiry
                // calls onExpiry. Setting a new expiry on the same timer cancels the pending wait.
                if (!ec) {
                    self->timedOut_ = true;
                    onExpiry();
                }
            });
    }

    void armReceive(ReceiveHandler handler) {
        if (phase_ == Phase::done || readHandler_) {
            // A second outstanding receive, or one after the end, fails at once.
            auto err = failure_
                           ? failure_
                           : errorPtr("connexion au relais fermée", asio::error::not_connected);
            // Posted rather than called, so the handler runs after armReceive returns; the error
            // is the first failure if there was one.
            asio::post(strand_, [handler = std::move(handler), err] { handler(err, {}); });
            return;
        }
        readHandler_ = std::move(handler);
        // While connecting the handler is only stored; wsHandshake starts the read once open.
        if (phase_ == Phase::open || phase_ == Phase::closing) {
            pumpReads();
        }
    }

    void pumpReads() {
        // At most one read is outstanding, and only while someone waits for its result.
        if (!readHandler_ || reading_) {
            return;
        }
        reading_ = true;
        withWs([&](auto& ws) {
            ws.async_read(readBuffer_, [self = shared_from_this(), &ws](
                                           const boost::system::error_code& ec, std::size_t) {
                self->reading_ = false;
                // got_binary is read in the completion, before a next read could change it.
                self->onRead(ec, ws.got_binary());
            });
        });
    }

    // Every byte read from the relay, on the strand. The relay's close frame is kept whatever
    // the WebSocket layer makes of it, unless it only answers a close of ours.
    void watchBytes(const std::uint8_t* data, std::size_t size) {
        // Only the first close frame counts; bytes after it are not fed.
        if (watch_.close()) {
            return;
        }
        watch_.feed(data, size);
        // With closeSent_ set the relay's frame only answers ours, so the code stays as it was.
        if (const auto& close = watch_.close(); close && !closeSent_) {
            std::lock_guard lock(mutex_);
            closeCode_ = close->code;
            // An empty reason leaves closeReason() returning nullopt rather than an empty string.
            if (!close->reason.empty()) {
                closeReason_ = text::repairUTF8(close->reason);
            }
        }
    }

    void onRead(const boost::system::error_code& ec, bool binary) {
        // The handler is taken out first, so fail does not deliver to it as well, and a receive
        // made from inside it can arm a new one.
        auto handler = std::move(readHandler_);
        readHandler_ = nullptr;
        if (ec) {
            // The error reported is the first that ended the connection, else the one a failed
            // write left waiting for this read, else the read's own; a relay close code seen
            // meanwhile stays available through closeCode().
            ErrorPtr err = failure_;
            if (!err && writeFailure_) {
                err = writeFailure_->error;
            }
            if (!err) {
                err = errorPtr("connexion au relais perdue", ec);
            }
            // fail runs before the handler, so the handler sees the connection already done.
            fail(err);
            if (handler) {
                handler(err, {});
            }
            return;
        }
        TunnelInbound inbound;
        if (binary) {
            auto data = readBuffer_.data();
            auto begin = static_cast<const std::uint8_t*>(data.data());
            inbound = TunnelInbound::binary(Bytes(begin, begin + data.size()));
        } else {
            // A text message is reported by its kind only; its contents are dropped with the
            // buffer below.
            inbound = TunnelInbound::text();
        }
        // The buffer is emptied after each message, so the next read starts from nothing.
        readBuffer_.consume(readBuffer_.size());
        if (handler) {
            handler(nullptr, std::move(inbound));
        }
    }

    void queueWrite(Outgoing out) {
        // After a close is queued nothing more is accepted, so the close stays the last item of
        // the queue.
        if (phase_ == Phase::done || closeQueued_) {
            auto err = failure_
                           ? failure_
                           : errorPtr("connexion au relais fermée", asio::error::not_connected);
            if (out.completion) {
                out.completion(err);
            }
            return;
        }
        writes_.push_back(std::move(out));
        // Writes made while connecting wait in the queue until wsHandshake pumps them.
        if (phase_ == Phase::open) {
            pumpWrites();
        }
    }

    void requestClose(int code, std::string reason) {
        // A second close, or one after the end, is ignored.
        if (phase_ == Phase::done || closeQueued_) {
            return;
        }
        // A code that cannot go in a close frame, such as 1005, also ends the connection abruptly.
        if (phase_ == Phase::idle || !isSendableCloseCode(code)) {
            // Never started: there is nobody to say goodbye to.
            fail(errorPtr("connexion au relais abandonnée", asio::error::operation_aborted));
            return;
        }
        // Still connecting: the close waits for the opening and for the messages queued
        // before it, like any other.
        closeQueued_ = true;
        // The close takes its place behind the queued writes; pumpWrites sends it only when it
        // reaches the front.
        writes_.push_back(Outgoing{{}, {}, CloseRequest{code, std::move(reason)}});
        // Writes stuck behind a peer that does not read must not keep the close from happening.
        closeTimer_.expires_after(options_.stepTimeout * 2);
        // The timer runs from the request, so with the default step of 10 seconds the queued
        // writes, any remaining connection steps and the closing handshake together get 20
        // seconds.
        closeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) {
                self->fail(errorPtr("fermeture de la connexion au relais", beast::error::timeout));
            }
        });
        pumpWrites();
    }

    void pumpWrites() {
        // Nothing goes out while a write is in flight, after a write failed, or outside open; once
        // closing, the phase check stops any further write.
        if (writing_ || writeFailure_ || writes_.empty() || phase_ != Phase::open) {
            return;
        }
        writing_ = true;
        auto& front = writes_.front();
        if (front.close) {
            // closeSent_ is set before the frame goes out, so watchBytes takes the relay's answer
            // as an answer, not as a close of its own.
            phase_ = Phase::closing;
            closeSent_ = true;
            withWs([&](auto& ws) {
                websocket::close_reason cr(static_cast<websocket::close_code>(front.close->code),
                                           front.close->reason);
                ws.async_close(
                    cr, [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->writing_ = false;
                        self->writes_.pop_front();
                        self->closeTimer_.cancel();
                        // Whatever the outcome the connection ends here; a clean close is reported
                        // as not_connected.
                        self->fail(ec ? errorPtr("fermeture de la connexion au relais", ec)
                                      : errorPtr("connexion au relais fermée",
                                                 asio::error::not_connected));
                    });
            });
            return;
        }
        withWs([&](auto& ws) {
            // The message stays at the front of writes_ until the completion pops it, so the
            // buffer stays valid; writes_ is a deque, so pushes during the write do not move that
            // element.
            ws.async_write(
                asio::buffer(front.message.data(), front.message.size()),
                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                    self->writing_ = false;
                    auto done = std::move(self->writes_.front());
                    self->writes_.pop_front();
                    if (ec) {
                        // When fail already ran, its error is the one reported, not the aborted
                        // write's.
                        auto err = self->failure_ ? self->failure_
                                                  : errorPtr("échec d'envoi au relais", ec);
                        if (self->reading_ && self->phase_ != Phase::done) {
                            // The relay may have closed with a code that the read under way is
                            // bringing in: the failure is reported once that read ends.
                            self->writeFailure_ = FailedWrite{err, std::move(done.completion)};
                            // The step timer, idle once open, is reused for the grace period.
                            self->stepTimer_.expires_after(writeFailureGrace);
                            self->stepTimer_.async_wait(
                                [self](const boost::system::error_code& timerError) {
                                    // If the read ended first, fail has already cleared
                                    // writeFailure_, so the grace does nothing.
                                    if (!timerError && self->writeFailure_) {
                                        self->fail(self->writeFailure_->error);
                                    }
                                });
                            return;
                        }
                        if (done.completion) {
                            done.completion(err);
                        }
                        self->fail(err);
                        return;
                    }
                    // Figures are sampled after each successful write, before its completion runs.
                    self->sampleFigures();
                    if (done.completion) {
                        done.completion(nullptr);
                    }
                    self->pumpWrites();
                });
        });
    }

    void sampleFigures() {
        // Before open there is no connected socket to read, and after done it is closed.
        if (phase_ != Phase::open && phase_ != Phase::closing) {
            return;
        }
        std::optional<SocketFigures> figures;
        withWs(
            [&](auto& ws) { figures = socket_figures::read(lowest(ws).socket().native_handle()); });
        std::lock_guard lock(mutex_);
        figures_ = figures;
    }

    // Ends the connection for good: the socket is shut, every waiting write and the waiting
    // receive get the error. Outstanding Beast operations complete with operation_aborted.
    void fail(ErrorPtr err) {
        // The first error is kept: later calls return early, and every pending completion gets
        // that first error.
        if (!failure_) {
            failure_ = err;
        }
        if (phase_ == Phase::done) {
            return;
        }
        phase_ = Phase::done;
        // Cancelled timers complete with an error, so neither the grace nor the close timeout
        // fires after this.
        stepTimer_.cancel();
        closeTimer_.cancel();
        resolver_.cancel();
        withWs([](auto& ws) {
            boost::system::error_code ignored;
            // Shutdown errors are ignored; the socket is closed either way.
            lowest(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            lowest(ws).close();
        });
        // Writes in flight complete through their own handler; the others fail here.
        std::deque<Outgoing> waiting;
        waiting.swap(writes_);
        // The front write is in flight when writing_ is set; it is put back so its own completion
        // can pop it.
        if (writing_ && !waiting.empty()) {
            writes_.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
        for (auto& w : waiting) {
            if (w.completion) {
                w.completion(failure_);
            }
        }
        // A write held for the grace gets the error now.
        if (writeFailure_) {
            auto completion = std::move(writeFailure_->completion);
            writeFailure_.reset();
            if (completion) {
                completion(failure_);
            }
        }
        // A receive with a read in flight is answered by onRead when that read ends; one waiting
        // before any read began is answered here.
        if (readHandler_ && !reading_) {
            auto handler = std::move(readHandler_);
            readHandler_ = nullptr;
            handler(failure_, {});
        }
    }

    std::string url_;
    RelayUrl relay_;
    Options options_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    asio::steady_timer stepTimer_;
    asio::steady_timer closeTimer_;
    std::optional<ssl::context> tls_;
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
    beast::flat_buffer readBuffer_;
    websocket::response_type upgradeAnswer_;
    CloseFrameWatch watch_;

    Phase phase_ = Phase::idle;
    bool timedOut_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closeQueued_ = false;
    bool closeSent_ = false;
    std::optional<FailedWrite> writeFailure_;
    ReceiveHandler readHandler_;
    std::deque<Outgoing> writes_;
    ErrorPtr failure_;

    mutable std::mutex mutex_;
    int closeCode_ = 0;
    std::optional<std::string> closeReason_;
    std::optional<SocketFigures> figures_;
};

// Uses default options and the shared IoPool context.
WebSocketTransport::WebSocketTransport(std::string url)
    : WebSocketTransport(std::move(url), Options{}, IoPool::shared().context()) {}

// The Connection is shared so its posted handlers keep it alive after this transport is gone.
WebSocketTransport::WebSocketTransport(std::string url, Options options,
                                       boost::asio::io_context& context)
    : connection_(std::make_shared<Connection>(std::move(url), options, context)) {}

WebSocketTransport::~WebSocketTransport() {
    // Dropped without a cancel: do not leave the socket open behind the owner's back. Dropped
    // after a cancel with a code: the closing handshake goes on without us.
    connection_->release();
}

TransportFactory WebSocketTransport::factory() {
    return factory(Options{});
}

TransportFactory WebSocketTransport::factory(Options options) {
    // Each call builds a new transport with the captured options on the shared context.
    return [options](const std::string& url) -> std::shared_ptr<TunnelTransport> {
        return std::make_shared<WebSocketTransport>(url, options, IoPool::shared().context());
    };
}

void WebSocketTransport::resume() {
    connection_->resume();
}
void WebSocketTransport::send(OutboundMessage message, SendCompletion completion) {
    connection_->send(std::move(message), std::move(completion));
}
void WebSocketTransport::receive(ReceiveHandler handler) {
    connection_->receive(std::move(handler));
}
void WebSocketTransport::cancel(bool abnormal) {
    if (abnormal) {
        connection_->cancelAbnormal();
    } else {
        // A plain cancel is a normal close with 1001 and no reason.
        connection_->cancelWithCode(1001, std::nullopt);
    }
}
void WebSocketTransport::cancel(int applicationCode, std::optional<std::string> reason) {
    // The code is checked on the strand: one that cannot be sent ends the connection without a
    // close frame.
    connection_->cancelWithCode(applicationCode, std::move(reason));
}
int WebSocketTransport::closeCode() const {
    return connection_->closeCode();
}
std::optional<std::string> WebSocketTransport::closeReason() const {
    return connection_->closeReason();
}
std::optional<SocketFigures> WebSocketTransport::socketFigures() const {
    return connection_->socketFigures();
}

}  // namespace vazodizovo
