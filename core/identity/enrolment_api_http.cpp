// The HTTP exchanges of the enrolment API: the one translation unit of this area with Beast.
#include "core/identity/enrolment_api_http.hpp"

#include <functional>
#include <limits>
#include <optional>

#include "core/identity/http_url.hpp"
#include "core/support/beast.hpp"
#include "core/support/may_block.hpp"
#include "core/support/tls_client.hpp"

namespace vazodizovo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The bound on the header; the body's bound is HTTPEnrolmentAPI::maxBodyBytes and is set only once
// a body is to be read.
constexpr std::uint32_t kMaxHeaderBytes = 16384;

using Parser = http::response_parser<http::string_body>;

// Status and body as seen by completionFromAnswer and withdrawalFromAnswer; the body stays empty
// when it was not read.
struct Answer {
    int status = 0;
    std::string body;
};

// The body's size matters only when the body is read: the header is read without a limit on it.
void limit(Parser& parser) {
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Wraps a Boost error in a NetworkError carried by a transport failure, keeping the error code.
EnrolmentFailure networkFailure(const std::string& what, const boost::system::error_code& ec) {
    return EnrolmentFailure::transport(
        std::make_exception_ptr(NetworkError(what + " : " + ec.message(), std::error_code(ec))));
}

// A failure while reading the answer: out of contract when the bytes are not an acceptable HTTP
// answer, a transport failure when the connection broke.
EnrolmentFailure readFailure(const boost::system::error_code& ec, bool headerDone) {
    // The two limits are checked first because they are also errors of Beast's HTTP category,
    // which the next test would report as malformed.
    if (ec == http::error::body_limit) {
        return EnrolmentFailure::unreadable("corps de réponse de plus de " +
                                            std::to_string(HTTPEnrolmentAPI::maxBodyBytes) +
                                            " octets");
    }
    if (ec == http::error::header_limit) {
        return EnrolmentFailure::unreadable("en-têtes de réponse de plus de " +
                                            std::to_string(kMaxHeaderBytes) + " octets");
    }
    // Any other error of Beast's HTTP category means the bytes were not HTTP. The exceptions are
    // partial_message and end_of_stream, which mean the connection ended early; they fall through
    // to a transport failure.
    if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
        ec != http::error::partial_message && ec != http::error::end_of_stream) {
        return EnrolmentFailure::unreadable(headerDone ? "corps de réponse mal formé"
                                                       : "réponse sans statut HTTP");
    }
    return networkFailure("réponse du service d'enrôlement interrompue", ec);
}

// Before reading a body: a declared length over the bound is refused at once, and a chunked or
// unbounded body stops at the bound.
void limitBody(Parser& parser) {
    // Example: with a declared length one byte over maxBodyBytes, the failure is raised before any
    // body byte is read.
    if (auto length = parser.content_length(); length && *length > HTTPEnrolmentAPI::maxBodyBytes) {
        throw readFailure(http::error::body_limit, true);
    }
    parser.body_limit(HTTPEnrolmentAPI::maxBodyBytes);
}

// Whether the body of an answer with this status matters to the caller.
bool bodyMatters(int status, bool wantBody) {
    // These are the statuses whose body completionFromAnswer reads: the acceptance for 200 and
    // 201, the excerpt for 400.
    return wantBody && (status == 200 || status == 201 || status == 400);
}

Answer parseWhole(ByteView response, bool wantBody) {
    Parser parser;
    limit(parser);
    // Not eager: put stops at the end of the header, so the status can be read before deciding on
    // the body.
    parser.eager(false);
    boost::system::error_code ec;
    asio::const_buffer rest(response.data(), response.size());
    // The header must be whole in the buffer: what put() cannot use is a header cut short.
    if (rest.size() == 0) {
        throw readFailure(http::error::partial_message, false);
    }
    while (!parser.is_header_done()) {
        auto used = parser.put(rest, ec);
        rest += used;
        // need_more with nothing consumed means the header is cut short; without this test the
        // loop would spin.
        if (ec == http::error::need_more && used == 0) {
            throw readFailure(http::error::partial_message, false);
        }
        if (ec && ec != http::error::need_more) {
            throw readFailure(ec, false);
        }
        // Cleared so that a need_more after a partial put does not reach the next round as an
        // error.
        ec = {};
    }
    int status = static_cast<int>(parser.get().result_int());
    if (bodyMatters(status, wantBody)) {
        limitBody(parser);
        // Eager from here, so each put takes as much of the body as it can.
        parser.eager(true);
        while (!parser.is_done()) {
            // put is not called on an empty buffer; an empty rest goes to the end-of-input branch
            // below.
            std::size_t used = rest.size() == 0 ? 0 : parser.put(rest, ec);
            rest += used;
            if (used == 0 && (!ec || ec == http::error::need_more)) {
                // Nothing more will come: the end of the bytes is the end of the connection.
                ec = {};
                // put_eof completes a body delimited by the end of the connection. For a body
                // shorter than its declared length it reports partial_message, which readFailure
                // turns into a transport failure.
                parser.put_eof(ec);
                if (ec) {
                    throw readFailure(ec, true);
                }
                break;
            }
            if (ec && ec != http::error::need_more) {
                throw readFailure(ec, true);
            }
            ec = {};
        }
    }
    // For a status whose body does not matter, the body is not parsed and stays empty.
    return {status, parser.get().body()};
}

// One POST on a private io_context run by the calling thread; the whole exchange is bounded.
class Exchange {
  public:
    // Only checks the address; nothing is sent before run. The scheme test ignores case: HTTPS
    // passes, ftp throws.
    Exchange(const std::string& url, std::string body, bool wantBody,
             std::chrono::steady_clock::duration timeout)
        : body_(std::move(body)), wantBody_(wantBody), timeout_(timeout) {
        auto parsed = HttpUrl::parse(url);
        if (!parsed) {
            throw invalidAddress(url);
        }
        url_ = *parsed;
        std::string scheme = url_.scheme;
        for (auto& c : scheme) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (scheme != "http" && scheme != "https") {
            throw invalidAddress(url);
        }
    }

    // Drives the whole exchange on the calling thread. Each step is started from the previous
    // step's handler: resolve, connect, TLS handshake for https, write, header and then, if it
    // matters, the body.
    Answer run() {
        limit(parser_);
        request_.method(http::verb::post);
        request_.target(url_.target());
        request_.version(11);
        request_.set(http::field::host, url_.authority);
        request_.set(http::field::user_agent, "ovane-vaviri-agent");
        request_.set(http::field::content_type, "application/json");
        request_.set(http::field::accept, "application/json");
        // HTTP/1.1 with Connection close and a prepared payload: the request carries
        // Content-Length, and the connection is not kept for reuse.
        request_.set(http::field::connection, "close");
        request_.body() = body_;
        request_.prepare_payload();

        if (url_.isHttps()) {
            tls_.emplace(ssl::context::tls_client);
            try {
                // A failure while setting up the TLS context is reported as a transport failure
                // carrying the original exception.
                tls::configureClientContext(tls_->native_handle());
            } catch (...) {
                throw EnrolmentFailure::transport(std::current_exception());
            }
            secure_.emplace(context_, *tls_);
            // expectPeerName is applied to the stream before any connection; when it returns false
            // the call ends at once, before resolving.
            if (!tls::expectPeerName(secure_->native_handle(), url_.host)) {
                throw networkFailure("échec de la négociation TLS avec le service",
                                     asio::error::invalid_argument);
            }
        } else {
            plain_.emplace(context_);
        }
        resolver_.async_resolve(
            url_.host, url_.effectivePort(),
            [this](const boost::system::error_code& ec,
                   const tcp::resolver::results_type& results) {
                if (ec) {
                    finish(networkFailure("adresse du service introuvable", ec));
                    return;
                }
                if (secure_) {
                    connect(*secure_, results);
                } else {
                    connect(*plain_, results);
                }
            });
        // Every handler runs inside this call. finish stops the context, so the call returns as
        // soon as the exchange succeeds or fails, and at the latest after timeout_.
        context_.run_for(timeout_);
        // done_ still false means no handler reached finish within the time: that is the timeout.
        if (!done_) {
            throw networkFailure("pas de réponse du service d'enrôlement dans le délai",
                                 beast::error::timeout);
        }
        if (failure_) {
            // Rethrown here on the calling thread, since handlers only record their failure.
            throw *failure_;
        }
        return {static_cast<int>(parser_.get().result_int()), parser_.get().body()};
    }

  private:
    static EnrolmentFailure invalidAddress(const std::string& url) {
        return EnrolmentFailure::transport(std::make_exception_ptr(
            NetworkError("adresse du service d'enrôlement invalide : " + url,
                         std::make_error_code(std::errc::invalid_argument))));
    }

    // The one way out of the handler chain: records the outcome and stops the context so that
    // run_for returns.
    void finish(std::optional<EnrolmentFailure> failure = std::nullopt) {
        done_ = true;
        failure_ = std::move(failure);
        context_.stop();
    }

    template <class Stream>
    void connect(Stream& stream, const tcp::resolver::results_type& results) {
        beast::get_lowest_layer(stream).async_connect(
            results, [this, &stream](const boost::system::error_code& ec, const tcp::endpoint&) {
                if (ec) {
                    finish(networkFailure("service d'enrôlement injoignable", ec));
                    return;
                }
                // Chosen at compile time: only the TLS stream has a handshake before the write.
                if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
                    stream.async_handshake(ssl::stream_base::client,
                                           [this, &stream](const boost::system::error_code& e) {
                                               if (e) {
                                                   finish(networkFailure(
                                                       "échec de la négociation TLS avec le "
                                                       "service",
                                                       e));
                                                   return;
                                               }
                                               write(stream);
                                           });
                } else {
                    write(stream);
                }
            });
    }

    template <class Stream>
    void write(Stream& stream) {
        http::async_write(
            stream, request_, [this, &stream](const boost::system::error_code& ec, std::size_t) {
                if (ec) {
                    finish(networkFailure("envoi au service d'enrôlement impossible", ec));
                    return;
                }
                // Reads the header alone into parser_, which carries the header limit set in run.
                http::async_read_header(stream, buffer_, parser_,
                                        [this, &stream](const boost::system::error_code& e,
                                                        std::size_t) { onHeader(stream, e); });
            });
    }

    template <class Stream>
    void onHeader(Stream& stream, const boost::system::error_code& ec) {
        if (ec) {
            finish(readFailure(ec, false));
            return;
        }
        // A status whose body does not matter ends the exchange without reading the body.
        if (!bodyMatters(static_cast<int>(parser_.get().result_int()), wantBody_)) {
            finish();
            return;
        }
        try {
            limitBody(parser_);
        } catch (const EnrolmentFailure& failure) {
            finish(failure);
            return;
        }
        http::async_read(stream, buffer_, parser_,
                         [this](const boost::system::error_code& e, std::size_t) {
                             if (e) {
                                 finish(readFailure(e, true));
                                 return;
                             }
                             finish();
                         });
    }

    // Declared first: destroyed last, after every stream and handler that refers to it.
    asio::io_context context_{1};
    HttpUrl url_;
    std::string body_;
    bool wantBody_;
    std::chrono::steady_clock::duration timeout_;
    tcp::resolver resolver_{context_};
    std::optional<ssl::context> tls_;
    std::optional<beast::tcp_stream> plain_;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
    http::request<http::string_body> request_;
    beast::flat_buffer buffer_;
    Parser parser_;
    // Set only by finish; it tells a finished exchange from one cut off by the timeout.
    bool done_ = false;
    std::optional<EnrolmentFailure> failure_;
};

std::string jsonText(const Bytes& json) {
    return std::string(asChars(json));
}

}  // namespace

// Waits up to session_.timeout for the whole exchange, then judges status and body with
// completionFromAnswer.
EnrolmentAcceptance HTTPEnrolmentAPI::complete(const EnrolmentCompletion& completion) {
    assertMayBlock("HTTPEnrolmentAPI::complete");
    Exchange exchange(endpoint_, jsonText(ProtoJSON::encode(completion)), true, session_.timeout);
    Answer answer = exchange.run();
    return completionFromAnswer(answer.status, answer.body);
}

void HTTPEnrolmentAPI::withdraw(const EnrolmentWithdrawal& withdrawal) {
    assertMayBlock("HTTPEnrolmentAPI::withdraw");
    // wantBody is false: only the status is read, whatever body the service sends.
    Exchange exchange(withdrawEndpoint_, jsonText(ProtoJSON::encode(withdrawal)), false,
                      session_.timeout);
    withdrawalFromAnswer(exchange.run().status);
}

EnrolmentAcceptance HTTPEnrolmentAPI::completionFromResponse(ByteView response) {
    // The same judgement, applied to a complete response already in memory, with no connection.
    Answer answer = parseWhole(response, true);
    return completionFromAnswer(answer.status, answer.body);
}

void HTTPEnrolmentAPI::withdrawalFromResponse(ByteView response) {
    // Only the status is parsed; any body in the buffer is left unread.
    withdrawalFromAnswer(parseWhole(response, false).status);
}

}  // namespace vazodizovo
