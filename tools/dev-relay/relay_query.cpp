/*
 * Splits the part of a target after the first "?" into pairs at each "&" and the first "=",
 * percent-decoding names and values.
 */
#include "tools/dev-relay/relay_query.hpp"

#include "core/support/text.hpp"

namespace vazodizovo::dev {

std::map<std::string, std::string> parseQuery(std::string_view target) {
    std::map<std::string, std::string> q;
    auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return q;
    }
    auto rest = target.substr(mark + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto part = rest.substr(0, amp);
        auto eq = part.find('=');
        // "?a=1&b&a=2" yields a = "2" and b = "". An empty part, as in "a=1&&b", stores an empty
        // name with an empty value, and a trailing "&" ends the loop.
        q[text::percentDecoded(part.substr(0, eq))] =
            eq == std::string_view::npos ? "" : text::percentDecoded(part.substr(eq + 1));
        if (amp == std::string_view::npos) {
            break;
        }
        rest = rest.substr(amp + 1);
    }
    return q;
}

}  // namespace vazodizovo::dev
