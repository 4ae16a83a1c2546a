// How the service's answers are judged; no sockets here, so that it can be fuzzed.
#include <string>

#include "core/identity/enrolment_api_http.hpp"
#include "core/identity/http_url.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {

HTTPEnrolmentAPI::HTTPEnrolmentAPI(std::string endpoint,
                                   std::optional<std::string> withdrawEndpoint, Session session)
    : endpoint_(std::move(endpoint)), session_(session) {
    // An explicit withdraw endpoint wins; otherwise it is derived from the completion endpoint.
    if (withdrawEndpoint) {
        withdrawEndpoint_ = std::move(*withdrawEndpoint);
        return;
    }
    // Keeps the endpoint's scheme and authority, replaces the path with withdrawPath and drops
    // query and fragment; an endpoint that does not parse is used unchanged.
    if (auto url = HttpUrl::parse(endpoint_)) {
        url->path = withdrawPath;
        url->query.reset();
        url->fragment.reset();
        withdrawEndpoint_ = url->text();
    } else {
        withdrawEndpoint_ = endpoint_;
    }
}

std::optional<std::string> HTTPEnrolmentAPI::forAgentWebSocket(std::string_view url,
                                                               std::string_view path) {
    auto parsed = HttpUrl::parse(url);
    if (!parsed) {
        return std::nullopt;
    }
    // The scheme is compared in lower case, so WSS maps to https and HTTP to http; any other
    // scheme gives nothing.
    std::string scheme = text::asciiLower(parsed->scheme);
    if (scheme == "ws") {
        parsed->scheme = "http";
    } else if (scheme == "wss") {
        parsed->scheme = "https";
    } else if (scheme == "http" || scheme == "https") {
        parsed->scheme = scheme;
    } else {
        return std::nullopt;
    }
    // The agent's own path, query and fragment are replaced: only scheme and authority carry over.
    parsed->path = std::string(path);
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->text();
}

std::string HTTPEnrolmentAPI::excerpt(std::string_view body) {
    // Keeps at most excerptBytes bytes; the cut can split a multi-byte character, so the excerpt
    // goes through repairUTF8.
    return text::repairUTF8(body.substr(0, excerptBytes));
}

EnrolmentAcceptance HTTPEnrolmentAPI::completionFromAnswer(int status, std::string_view body) {
    switch (status) {
        case 200:
        case 201:
            try {
                // Only these two statuses carry an acceptance; any decode error of the body is
                // reported as unreadable, with an excerpt.
                return ProtoJSON::decode<EnrolmentAcceptance>(asBytes(body));
            } catch (const std::exception&) {
                throw EnrolmentFailure::unreadable("corps de réponse : " + excerpt(body));
            }
        case 400:
            throw EnrolmentFailure::rejected(excerpt(body));
        case 404:
            throw EnrolmentFailure::refused();
        case 409:
            throw EnrolmentFailure::alreadyEnrolledElsewhere();
        case 429:
            throw EnrolmentFailure::rateLimited();
        case 503:
            throw EnrolmentFailure::unavailable();
        default:
            throw EnrolmentFailure::unreadable("statut " + std::to_string(status));
    }
}

void HTTPEnrolmentAPI::withdrawalFromAnswer(int status) {
    // Any 2xx status counts as done; the body is never looked at.
    if (status >= 200 && status <= 299) {
        return;
    }
    throw EnrolmentFailure::unreadable("POST /api/enrolment/withdraw → statut " +
                                       std::to_string(status));
}

}  // namespace vazodizovo
