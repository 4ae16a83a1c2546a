/*
 * Parses a URL by slicing its text at the first "://", then at the first '/', '?' or '#', then at
 * '#' and '?', and keeps each piece as written. text() joins scheme, authority, path, query and
 * fragment in that order, so text() on a parsed value gives the input back. host and port are
 * derived from the authority and text() does not use them. Optional query and fragment tell "a?"
 * apart from "a".
 */
#include "core/support/url.hpp"

#include <algorithm>

#include "core/support/text.hpp"

namespace vazodizovo {

namespace {

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Rejects the space, every C0 control and DEL anywhere; bytes above 0x7F pass.
        if (u <= 0x20 || u == 0x7F) {
            return std::nullopt;
        }
    }
    auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(text[0])) {
        return std::nullopt;
    }
    Url url;
    url.scheme = std::string(text.substr(0, colon));
    for (char c : url.scheme) {
        if (!isAsciiAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    std::string_view rest = text.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    url.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // Any '@' in the authority refuses the URL, so user information is never accepted.
    if (url.authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    std::string_view authority = url.authority;
    std::string_view portText;
    // Bracketed IPv6: "[::1]:8443" gives host "::1" and port "8443"; anything after ']' other than
    // ":port" is refused.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        url.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        // Splits at the last colon: "host:80" gives "host" and "80". With no colon, substr(0,
        // npos) keeps the whole authority as the host. "::1" without brackets gives host ":" and
        // port "1".
        auto portColon = authority.rfind(':');
        url.host = std::string(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
        }
    }
    // At most five digits keeps stoul in range. "host:" passes with an empty port, so
    // effectivePort falls back to the default.
    if (url.host.empty() || portText.size() > 5) {
        return std::nullopt;
    }
    for (char c : portText) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Only digits reach stoul here, so it cannot throw.
    if (!portText.empty() && std::stoul(std::string(portText)) > 65535) {
        return std::nullopt;
    }
    url.port = std::string(portText);

    // The fragment is cut off first, so a '?' inside it stays in the fragment.
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.path = std::string(rest);
    return url;
}

std::string Url::text() const {
    std::string out = scheme + "://" + authority + path;
    if (query) {
        out += "?" + *query;
    }
    if (fragment) {
        out += "#" + *fragment;
    }
    return out;
}

bool Url::isHttps() const {
    // Compared case-insensitively: "HTTPS" counts.
    return text::asciiLower(scheme) == "https";
}

std::string Url::effectivePort() const {
    if (!port.empty()) {
        return port;
    }
    // Any scheme other than https gets 80.
    return isHttps() ? "443" : "80";
}

std::string Url::target() const {
    // The fragment is left out.
    std::string out = path.empty() ? "/" : path;
    if (query) {
        out += "?" + *query;
    }
    return out;
}

}  // namespace vazodizovo
