#pragma once
// The signed proof of an enrolled host, as carried under the HELLO key "host". This is the JSON
// object only: what its fields hold and how they are checked is the host identity's business.
#include <cstdint>
#include <string>

#include "core/protocol/proto_json.hpp"

namespace vazodizovo {

struct HostAttestation {
    std::string id;        // host identifier, UUID text as stored
    std::string identity;  // Ed25519 public key, base64url without padding
    std::string nonce;     // 16 random bytes, base64url without padding
    std::int64_t ts = 0;   // whole Unix seconds
    std::string sig;       // Ed25519 signature, base64url without padding
    bool forceAllowed = false;
    std::string name;

    // Keys in field order; every key is required when reading.
    void toJSON(JSONValue& out) const;
    static HostAttestation fromJSON(const JSONValue& in, const std::string& path = {});

    friend bool operator==(const HostAttestation&, const HostAttestation&) = default;
};

}  // namespace vazodizovo
