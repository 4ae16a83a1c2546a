#pragma once
// HELLO, the first message of every connection, and the displays it announces.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol/host_attestation.hpp"
#include "core/protocol/proto_json.hpp"

namespace vazodizovo {

struct DisplayDescriptor {
    std::int64_t id = 0;  // as used by SET_DISPLAY and MEDIA_CONFIG
    std::int64_t w = 0;   // pixels
    std::int64_t h = 0;
    double scale = 1.0;  // pixels per point
    std::string name;

    void toJSON(JSONValue& out) const;
    static DisplayDescriptor fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const DisplayDescriptor&, const DisplayDescriptor&) = default;
};

struct HelloPayload {
    static constexpr std::int64_t protocolVersion = 1;
    // Part of the wire contract with the relay and the viewer: this build stands in for the
    // Mac agent.
    static constexpr const char* platformName = "macos";
    static constexpr const char* agentVersionText = "0.1.0";

    // The three kinds of HELLO.
    struct Enrolling {
        std::string code;
        friend bool operator==(const Enrolling&, const Enrolling&) = default;
    };
    struct Enrolled {
        HostAttestation host;
        friend bool operator==(const Enrolled&, const Enrolled&) = default;
    };
    struct Anonymous {
        friend bool operator==(const Anonymous&, const Anonymous&) = default;
    };
    using Mode = std::variant<Enrolling, Enrolled, Anonymous>;

    std::int64_t v = protocolVersion;
    std::string platform = platformName;
    std::string agentVersion = agentVersionText;
    std::string pubkey;  // X25519 public key of this connection, base64url without padding
    std::vector<DisplayDescriptor> displays;
    std::optional<std::string> enrolmentCode;
    std::optional<HostAttestation> host;

    // The agent's HELLO for a mode: version, platform and agent version are this build's.
    static HelloPayload make(const Mode& mode, std::string pubkey,
                             std::vector<DisplayDescriptor> displays);

    // Throws HostError::exclusiveHelloFields when both optional members are present.
    Mode mode() const;

    // Keys: v, platform, pubkey, displays, host?, agent_version, enrolment_code?. The mode rule
    // is not checked here.
    void toJSON(JSONValue& out) const;
    // An optional key present with null fails (JSONDecodeError::dataCorrupted): it was sent
    // but cannot be read, and the connection closes.
    static HelloPayload fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

}  // namespace vazodizovo
