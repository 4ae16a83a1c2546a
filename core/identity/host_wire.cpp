/*
 * Builds the exact byte strings that attestations and enrolment proofs sign, and decodes wire
 * fields into raw bytes. Each builder first checks every fixed-length input and the name's length,
 * throwing HostError on the first bad one. It then joins the domain tag, the fields and the
 * flag-and-name tail in a fixed order. Both messages share that same tail.
 */
#include "core/identity/host_wire.hpp"

#include "core/protocol/be.hpp"
#include "core/protocol/host_error.hpp"
#include "core/support/base64url.hpp"
#include "core/support/uuid.hpp"

namespace vazodizovo::HostWire {
namespace {

void requireLength(ByteView value, std::size_t length, const char* field) {
    if (value.size() != length) {
        throw HostError::malformed(field);
    }
}

void requireName(std::string_view name) {
    if (name.size() > maxNameLength) {
        throw HostError::nameTooLong(name.size());
    }
}

void append(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The tail is one flag byte, a two-byte big-endian length, then the name's bytes. forceAllowed
// with name "pc" gives 01 00 02 70 63.
void appendName(Bytes& out, bool forceAllowed, std::string_view name) {
    out.push_back(forceAllowed ? 0x01 : 0x00);
    append(out, BE::write<2>(name.size()));
    append(out, asBytes(name));
}

}  // namespace

Bytes attestationMessage(ByteView hostID, ByteView identity, ByteView sessionPublicKey,
                         ByteView nonce, std::int64_t ts, bool forceAllowed,
                         std::string_view name) {
    requireLength(hostID, hostIDLength, "id");
    requireLength(identity, identityLength, "identity");
    requireLength(sessionPublicKey, sessionPublicKeyLength, "session_pubkey");
    requireLength(nonce, nonceLength, "nonce");
    requireName(name);
    Bytes out;
    out.reserve(attestationPrefixLength + name.size());
    append(out, asBytes(attestationDomain));
    append(out, hostID);
    append(out, identity);
    append(out, sessionPublicKey);
    append(out, nonce);
    // The signed timestamp is cast to unsigned and written as eight big-endian bytes, so a
    // negative value keeps its two's-complement pattern: -1 becomes eight 0xFF bytes.
    append(out, BE::write<8>(static_cast<std::uint64_t>(ts)));
    appendName(out, forceAllowed, name);
    return out;
}

Bytes enrolmentMessage(ByteView codeDigest, ByteView identity, ByteView sessionID,
                       bool forceAllowed, std::string_view name) {
    requireLength(identity, identityLength, "identity");
    requireLength(sessionID, hostIDLength, "session_id");
    requireName(name);
    Bytes out;
    out.reserve(enrolmentDomain.size() + codeDigest.size() + 83 + name.size());
    append(out, asBytes(enrolmentDomain));
    append(out, codeDigest);
    append(out, identity);
    append(out, sessionID);
    appendName(out, forceAllowed, name);
    return out;
}

// Decoding is strict and the length must match exactly: a value that decodes to the wrong number
// of bytes is as malformed as one that does not decode.
Bytes decodeExact(std::string_view text, std::size_t expectedLength, const std::string& field) {
    std::optional<Bytes> bytes = base64url::decodeStrict(text);
    if (!bytes || bytes->size() != expectedLength) {
        throw HostError::malformed(field);
    }
    return std::move(*bytes);
}

HostIDBytes rawUUID(std::string_view text, const std::string& field) {
    std::optional<Uuid> uuid = Uuid::parse(text);
    if (!uuid) {
        throw HostError::malformed(field);
    }
    return uuid->bytes;
}

// The code is hashed exactly as given, without trimming or case folding.
Sha256Digest enrolmentCodeDigest(std::string_view code) {
    return sha256(asBytes(code));
}

}  // namespace vazodizovo::HostWire
