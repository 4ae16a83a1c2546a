#pragma once
// A URL taken apart (scheme, authority, host, port, path, query, fragment) and put back
// together: the one parser of the relay's WebSocket address and of the enrolment endpoints.
#include <optional>
#include <string>
#include <string_view>

namespace vazodizovo {

struct Url {
    std::string scheme;     // as written
    std::string authority;  // host and port as written (userinfo refused)
    std::string host;       // without brackets for an IPv6 literal
    std::string port;       // empty when the URL names none
    std::string path;       // may be empty
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // scheme "://" authority path ["?" query] ["#" fragment]; no value for anything else,
    // including a missing host, a port that is not a number and any space or control character.
    static std::optional<Url> parse(std::string_view text);
    std::string text() const;

    bool isHttps() const;
    // The port to connect to: the one written, else 80 or 443.
    std::string effectivePort() const;
    // Path and query for the request line; "/" when the path is empty.
    std::string target() const;
};

}  // namespace vazodizovo
