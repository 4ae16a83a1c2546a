#pragma once
// Decoding and judging host attestations and enrolment signatures: the agent only builds them,
// the development relay verifies them with this code.
#include <array>
#include <cstdint>
#include <string>

#include "core/identity/host_wire.hpp"
#include "core/protocol/host_attestation.hpp"

namespace vazodizovo {

// An attestation with every field decoded and length-checked.
struct HostAttestationFields {
    HostWire::HostIDBytes id{};
    std::array<std::uint8_t, HostWire::identityLength> identity{};
    std::array<std::uint8_t, HostWire::nonceLength> nonce{};
    std::int64_t ts = 0;
    std::array<std::uint8_t, HostWire::signatureLength> sig{};
    bool forceAllowed = false;
    std::string name;

    // Checks in the order id, identity, nonce, sig, name; throws HostError for the first bad one.
    static HostAttestationFields decode(const HostAttestation& attestation);
    // The signed message of these fields for a connection's X25519 public key. Throws HostError.
    Bytes message(ByteView sessionPublicKey) const;

    friend bool operator==(const HostAttestationFields&, const HostAttestationFields&) = default;
};

namespace HostAttestationVerifier {

enum class Outcome { valid, notPinned, staleTimestamp, badSignature, malformed };

inline constexpr std::int64_t skewSeconds = 120;

// Judged against the host's registered key and identifier: the attestation's own id is not
// trusted, so an attestation for another host fails its signature.
Outcome verify(const HostAttestationFields& fields, ByteView pinnedIdentity, ByteView pinnedHostID,
               ByteView sessionPublicKey, std::int64_t nowUnix);

Outcome verifyEnrolment(ByteView codeDigest, ByteView identity, ByteView sessionID,
                        bool forceAllowed, std::string_view name, ByteView signature);

const char* name(Outcome outcome);

}  // namespace HostAttestationVerifier
}  // namespace vazodizovo
