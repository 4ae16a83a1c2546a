#pragma once
// The binary conventions of host data: the two signed messages (attestation and enrolment),
// strict base64url fields and UUIDs as bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto/sha256.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::HostWire {

// Labels that prefix signed messages include their trailing zero byte.
inline constexpr std::string_view attestationDomain{"ovane-vaviri/v1/host-attestation\0", 33};
inline constexpr std::string_view enrolmentDomain{"ovane-vaviri/v1/host-enrolment\0", 31};

inline constexpr std::size_t hostIDLength = 16;
inline constexpr std::size_t nonceLength = 16;
inline constexpr std::size_t identityLength = 32;
inline constexpr std::size_t sessionPublicKeyLength = 32;
inline constexpr std::size_t signatureLength = 64;
inline constexpr std::size_t maxNameLength = 65535;
inline constexpr std::size_t attestationPrefixLength = attestationDomain.size() + 107;

using HostIDBytes = std::array<std::uint8_t, hostIDLength>;

// Throw HostError: `malformed` naming the first fixed-size input of the wrong size, then
// `nameTooLong`; nothing is built before every check has passed.
Bytes attestationMessage(ByteView hostID, ByteView identity, ByteView sessionPublicKey,
                         ByteView nonce, std::int64_t ts, bool forceAllowed, std::string_view name);
Bytes enrolmentMessage(ByteView codeDigest, ByteView identity, ByteView sessionID,
                       bool forceAllowed, std::string_view name);

// Strict base64url: the url-safe alphabet only, no padding, no white space, one accepted text
// per byte string, and exactly `expectedLength` bytes; else HostError::malformed(field).
Bytes decodeExact(std::string_view text, std::size_t expectedLength, const std::string& field);
// The 16 bytes of an 8-4-4-4-12 UUID text (either case); else HostError::malformed(field).
HostIDBytes rawUUID(std::string_view text, const std::string& field);
Sha256Digest enrolmentCodeDigest(std::string_view code);

}  // namespace vazodizovo::HostWire
