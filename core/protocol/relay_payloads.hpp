#pragma once
// The relay's messages to the agent: SESSION (the code to read out) and PEER (the viewer has
// joined).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/proto_json.hpp"

namespace vazodizovo {

struct SessionPayload {
    std::string sessionID;
    std::string code;            // six ASCII digits, read out by the person
    std::int64_t expiresIn = 0;  // seconds

    // Exactly six characters, each an ASCII digit.
    static bool isWellFormedCode(std::string_view code);
    bool hasWellFormedCode() const { return isWellFormedCode(code); }

    void toJSON(JSONValue& out) const;
    static SessionPayload fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
};

struct PeerPayload {
    std::string sessionID;
    std::string pubkey;        // viewer's X25519 public key, base64url (checked by the tunnel)
    std::string operatorName;  // JSON key "operator", as given by the relay
    std::optional<bool> forced;
    std::optional<std::string> reason;  // stated reason of a forced session

    // The cleaner of names and texts from the relay (empty result stays empty).
    static std::string sanitizedForDisplay(std::string_view raw);
    // The cleaned operator name, or "(nom non communiqué)".
    std::string operatorForDisplay() const;
    // The cleaned reason; no value when absent or when nothing is left.
    std::optional<std::string> reasonForDisplay() const;

    void toJSON(JSONValue& out) const;
    // "forced" and "reason" absent or null: no value.
    static PeerPayload fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const PeerPayload&, const PeerPayload&) = default;
};

}  // namespace vazodizovo
