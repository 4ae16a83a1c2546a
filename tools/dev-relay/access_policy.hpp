#pragma once
// Who may use the development relay's technician side. On loopback anyone on this machine may;
// bound elsewhere the relay serves TLS only and a viewer must show the operator token it printed
// at start. A page of another site never gets a WebSocket or an API answer (its Origin differs),
// while clients that send no Origin (the agent, the command-line viewer) are served. Wrong codes
// are counted per client address, so six digits cannot be tried one after the other.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vazodizovo::dev {

// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(std::string_view host);

// A fresh random token (32 base64url characters).
std::string makeOperatorToken();

// Compares in a time that does not depend on where the texts differ.
bool tokenMatches(std::string_view expected, std::string_view given);

// Whether a request may be served. `host` is its Host header; `origin` its Origin header, if
// any. On a loopback relay the Host must name the loopback (a page of another site whose name
// resolves here has its own name in Host); an Origin, when sent, must be this relay itself.
bool requestAllowed(std::optional<std::string_view> origin, std::string_view host, bool tls,
                    bool loopbackRelay);

// Wrong join attempts per client address over a sliding minute.
class CodeThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int maxFailures = 5;
    static constexpr std::chrono::seconds window{60};

    // False while the client has used up its attempts.
    bool allowed(const std::string& client, Clock::time_point now);
    void failed(const std::string& client, Clock::time_point now);

  private:
    void forgetOld(Clock::time_point now);

    std::mutex mutex_;
    std::multimap<std::string, Clock::time_point> failures_;
};

}  // namespace vazodizovo::dev
