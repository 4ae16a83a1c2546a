#pragma once
// The service's enrolment endpoints over HTTP or HTTPS, with the same TLS rules as the relay
// connection. Requests block the calling thread (each runs its own small io_context there), so
// they never occupy a strand of the shared pool. Beast stays inside the .cpp.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity/enrolment_api.hpp"
#include "core/identity/enrolment_failure.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

// What both requests of an API share.
struct HTTPSession {
    // The whole exchange (resolving, connecting, TLS, writing, reading) is bounded by this.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
};

class HTTPEnrolmentAPI final : public EnrolmentAPI {
  public:
    static constexpr const char* completePath = "/api/enrolment/complete";
    static constexpr const char* withdrawPath = "/api/enrolment/withdraw";
    // Larger answers are refused as out of contract instead of being read whole.
    static constexpr std::size_t maxBodyBytes = 1048576;
    // What a failure quotes of an answer's body.
    static constexpr std::size_t excerptBytes = 200;

    using Session = HTTPSession;

    // Without a withdrawal endpoint, it is the completion endpoint with the withdrawal path and
    // neither query nor fragment (or the completion endpoint itself when that cannot be formed).
    explicit HTTPEnrolmentAPI(std::string endpoint,
                              std::optional<std::string> withdrawEndpoint = std::nullopt,
                              Session session = {});

    // The HTTP URL of an endpoint on the relay's host and port: ws becomes http, wss https
    // (compared in lower case), http and https stay; the path is replaced, query and fragment
    // removed. No value for any other scheme or an unparsable URL.
    static std::optional<std::string> forAgentWebSocket(std::string_view url,
                                                        std::string_view path);

    const std::string& endpoint() const noexcept { return endpoint_; }
    const std::string& withdrawEndpoint() const noexcept { return withdrawEndpoint_; }
    const Session& session() const noexcept { return session_; }

    EnrolmentAcceptance complete(const EnrolmentCompletion& completion) override;
    void withdraw(const EnrolmentWithdrawal& withdrawal) override;

    // How an answer is judged, without any socket. Each throws EnrolmentFailure.
    static EnrolmentAcceptance completionFromAnswer(int status, std::string_view body);
    static void withdrawalFromAnswer(int status);
    // The same from a whole HTTP response as received (status line, headers, body), read with the
    // limits of a real exchange.
    static EnrolmentAcceptance completionFromResponse(ByteView response);
    static void withdrawalFromResponse(ByteView response);
    // The first excerptBytes of a body, invalid UTF-8 replaced.
    static std::string excerpt(std::string_view body);

  private:
    std::string endpoint_;
    std::string withdrawEndpoint_;
    Session session_;
};

}  // namespace vazodizovo
