/*
 * Checks Url::parse on absolute URLs. It checks the host with IPv6 brackets stripped, the port
 * exactly as written, the request target, and that the original text is kept whole.
 */
#include "core/support/url.hpp"

#include <gtest/gtest.h>

namespace vazodizovo {
namespace {

TEST(Url, TakesApartAndPutsBackTogether) {
    struct Case {
        const char* text;
        const char* host;
        const char* port;
        const char* target;
    };
    // target drops the fragment, keeps the query, and starts with "/" when the path is empty, as
    // in "/?q". port stays empty unless one is written.
    const Case cases[] = {
        {"https://relay.example/api/enrolment/complete", "relay.example", "",
         "/api/enrolment/complete"},
        {"ws://127.0.0.1:8080/ws/agent?x=1#f", "127.0.0.1", "8080", "/ws/agent?x=1"},
        {"wss://[::1]:9", "::1", "9", "/"},
        {"HTTP://h?q", "h", "", "/?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target(), c.target);
        EXPECT_EQ(url->text(), c.text);
    }
    // effectivePort falls back to the scheme's default, with the scheme matched regardless of
    // case.
    EXPECT_EQ(Url::parse("HTTPS://h")->effectivePort(), "443");
    EXPECT_EQ(Url::parse("http://h")->effectivePort(), "80");
    // These are refused: no scheme, a scheme starting with a digit, an empty host, user info, an
    // unclosed IPv6 bracket, a non-numeric or too large port, and a space or control byte in the
    // path.
    for (const char* bad : {"", "h/x", "://h", "1ws://h", "ws://", "ws://:80/", "ws://u@h/",
                            "ws://[::1/", "ws://h:8a/", "ws://h:65536/", "ws://h/a b",
                            "ws://h/\x01"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace vazodizovo
