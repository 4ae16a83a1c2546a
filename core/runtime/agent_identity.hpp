#pragma once
// What this agent announces of itself in HELLO.
#include <string_view>

#include "core/protocol/hello_payload.hpp"

namespace vazodizovo {

struct AgentIdentity {
    AgentIdentity() = delete;
    static constexpr std::string_view version = "0.1.0";
};

static_assert(AgentIdentity::version == HelloPayload::agentVersionText,
              "HELLO announces the agent's own version");

}  // namespace vazodizovo
