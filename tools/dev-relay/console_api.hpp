#pragma once
// The relay's answers to the technician's console besides its files: the enrolled hosts whose
// agent waits now (GET /api/console/hosts, JSON), and the close codes of a refused viewer.
#include <string>
#include <string_view>
#include <vector>

#include "tools/dev-relay/enrolment_service.hpp"

namespace vazodizovo::dev {

struct OnlineHost {
    std::string id;
    std::string name;  // as the host attested it: the console cleans it before showing it
    bool forceAllowed = false;
};

HttpReply textReply(int status, std::string text);

namespace ConsoleApi {

inline constexpr const char* hostsPath = "/api/console/hosts";
inline constexpr const char* tokenHeader = "X-Operator-Token";
// A viewer without the operator token, and one that tried too many wrong codes.
inline constexpr int unauthorizedCode = 4401;
inline constexpr const char* unauthorizedReason = "operator_token_required";
inline constexpr int throttledCode = 4429;
inline constexpr const char* throttledReason = "too_many_attempts";

// `[{"id":…,"name":…,"force_allowed":…}]`, 401 without the token when one is required.
HttpReply hosts(std::string_view method, const std::string& expectedToken,
                std::string_view givenToken, const std::vector<OnlineHost>& online);

}  // namespace ConsoleApi

}  // namespace vazodizovo::dev
