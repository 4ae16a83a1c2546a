/*
 * Applies the relay's access rules. The Host header is cut to its name and tested for loopback,
 * and an Origin, when sent, must equal this relay's own scheme and Host. Operator tokens are
 * random and are compared without stopping at the first differing byte. CodeThrottle keeps one
 * timestamp per wrong code under its mutex, dropping old ones before each check or record.
 */
#include "tools/dev-relay/access_policy.hpp"

#include <algorithm>
#include <array>

#include "core/crypto/random.hpp"
#include "core/support/base64url.hpp"
#include "core/support/text.hpp"

namespace vazodizovo::dev {

namespace {

// "name:port" or "[v6]:port" without the port.
std::string_view hostName(std::string_view hostHeader) {
    // Brackets are kept, so "[::1]:8080" gives "[::1]", which isLoopbackHost accepts.
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        auto close = hostHeader.find(']');
        return close == std::string_view::npos ? hostHeader : hostHeader.substr(0, close + 1);
    }
    return hostHeader.substr(0, hostHeader.find(':'));
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    auto h = text::asciiLower(host);
    if (h == "localhost" || h == "::1" || h == "[::1]") {
        return true;
    }
    // 127.x.y.z, written as four decimal numbers.
    if (h.rfind("127.", 0) != 0) {
        return false;
    }
    int dots = 0;
    for (char c : h) {
        if (c == '.') {
            ++dots;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return dots == 3;
}

std::string makeOperatorToken() {
    return base64url::encode(randomArray<24>());
}

bool tokenMatches(std::string_view expected, std::string_view given) {
    // A length mismatch starts diff at 1, yet every byte of expected is still visited, with a
    // shorter given padded with zero.
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
    }
    return diff == 0;
}

bool requestAllowed(std::optional<std::string_view> origin, std::string_view host, bool tls,
                    bool loopbackRelay) {
    if (loopbackRelay && !isLoopbackHost(hostName(host))) {
        return false;
    }
    if (!origin) {
        return true;
    }
    return text::asciiLower(*origin) ==
           std::string(tls ? "https://" : "http://") + text::asciiLower(host);
}

void CodeThrottle::forgetOld(Clock::time_point now) {
    std::erase_if(failures_, [now](const auto& entry) { return now - entry.second >= window; });
}

bool CodeThrottle::allowed(const std::string& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forgetOld(now);
    // Five failures within 60 seconds refuse the client until the oldest of them is 60 seconds
    // old.
    return failures_.count(client) < static_cast<std::size_t>(maxFailures);
}

void CodeThrottle::failed(const std::string& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forgetOld(now);
    failures_.emplace(client, now);
}

}  // namespace vazodizovo::dev
