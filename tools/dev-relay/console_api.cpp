/*
 * Builds the console's list of online hosts. A GET, checked against the operator token when one is
 * set, gets a JSON array of the hosts. Other methods get 405, and a wrong token gets 401.
 */
#include "tools/dev-relay/console_api.hpp"

#include <nlohmann/json.hpp>

#include "tools/dev-relay/access_policy.hpp"

namespace vazodizovo::dev {

HttpReply textReply(int status, std::string text) {
    return {status, std::move(text), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

HttpReply ConsoleApi::hosts(std::string_view method, const std::string& expectedToken,
                            std::string_view givenToken, const std::vector<OnlineHost>& online) {
    if (method != "GET") {
        return textReply(405, "méthode refusée\n");
    }
    if (!expectedToken.empty() && !tokenMatches(expectedToken, givenToken)) {
        return textReply(401, "jeton d'opérateur requis\n");
    }
    auto list = nlohmann::json::array();
    for (const auto& host : online) {
        // Names come from outside: never let a bad byte break the answer.
        list.push_back(
            {{"id", host.id}, {"name", host.name}, {"force_allowed", host.forceAllowed}});
    }
    // The replace handler swaps invalid UTF-8 in a name for U+FFFD instead of throwing, and
    // no-store keeps the live list out of caches.
    return {200,
            list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}};
}

}  // namespace vazodizovo::dev
