/*
 * Decodes a host's base64url attestation fields into fixed-size arrays and judges attestations and
 * enrolment proofs by their Ed25519 signatures. decode rejects any field of the wrong length
 * before any judging, so verify only sees arrays of the exact wire sizes. verify runs its checks
 * in a fixed order (pin, clock skew, key validity, message, signature) and returns the first
 * failing outcome. verifyEnrolment does the same for the enrolment proof, without the pin or the
 * clock.
 */
#include "core/identity/host_attestation_verifier.hpp"

#include <algorithm>

#include "core/crypto/ed25519.hpp"
#include "core/protocol/host_error.hpp"

namespace vazodizovo {
namespace {

// decodeExact throws unless the text decodes to exactly N bytes, so the copy fills the whole array
// and never runs past it.
template <std::size_t N>
std::array<std::uint8_t, N> exact(const std::string& text, const char* field) {
    Bytes bytes = HostWire::decodeExact(text, N, field);
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The subtraction is checked so that extreme timestamps count as stale instead of wrapping. With
// now 1000, ts 1120 gives -120 and passes, while ts 1121 gives -121 and fails.
bool withinSkew(std::int64_t now, std::int64_t ts) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now, ts, &difference)) {
        return false;
    }
    return difference >= -HostAttestationVerifier::skewSeconds &&
           difference <= HostAttestationVerifier::skewSeconds;
}

}  // namespace

HostAttestationFields HostAttestationFields::decode(const HostAttestation& attestation) {
    HostAttestationFields fields;
    fields.id = HostWire::rawUUID(attestation.id, "id");
    fields.identity = exact<HostWire::identityLength>(attestation.identity, "identity");
    fields.nonce = exact<HostWire::nonceLength>(attestation.nonce, "nonce");
    fields.sig = exact<HostWire::signatureLength>(attestation.sig, "sig");
    fields.ts = attestation.ts;
    fields.forceAllowed = attestation.forceAllowed;
    if (attestation.name.size() > HostWire::maxNameLength) {
        throw HostError::nameTooLong(attestation.name.size());
    }
    fields.name = attestation.name;
    return fields;
}

Bytes HostAttestationFields::message(ByteView sessionPublicKey) const {
    return HostWire::attestationMessage(id, identity, sessionPublicKey, nonce, ts, forceAllowed,
                                        name);
}

namespace HostAttestationVerifier {

Outcome verify(const HostAttestationFields& fields, ByteView pinnedIdentity, ByteView pinnedHostID,
               ByteView sessionPublicKey, std::int64_t nowUnix) {
    // The key is compared with the pinned one before anything else, so an unregistered key reports
    // notPinned whatever its timestamp or signature.
    if (!std::equal(fields.identity.begin(), fields.identity.end(), pinnedIdentity.begin(),
                    pinnedIdentity.end())) {
        return Outcome::notPinned;
    }
    if (!withinSkew(nowUnix, fields.ts)) {
        return Outcome::staleTimestamp;
    }
    if (!ed25519IsValidPublicKey(pinnedIdentity)) {
        return Outcome::malformed;
    }
    Bytes message;
    try {
        // The message is rebuilt from the pinned host id and pinned key, not from fields.id, and
        // its length errors become malformed instead of escaping.
        message =
            HostWire::attestationMessage(pinnedHostID, pinnedIdentity, sessionPublicKey,
                                         fields.nonce, fields.ts, fields.forceAllowed, fields.name);
    } catch (const HostError&) {
        return Outcome::malformed;
    }
    return ed25519Verify(pinnedIdentity, message, fields.sig) ? Outcome::valid
                                                              : Outcome::badSignature;
}

Outcome verifyEnrolment(ByteView codeDigest, ByteView identity, ByteView sessionID,
                        bool forceAllowed, std::string_view name, ByteView signature) {
    if (!ed25519IsValidPublicKey(identity)) {
        return Outcome::malformed;
    }
    Bytes message;
    try {
        message = HostWire::enrolmentMessage(codeDigest, identity, sessionID, forceAllowed, name);
    } catch (const HostError&) {
        return Outcome::malformed;
    }
    return ed25519Verify(identity, message, signature) ? Outcome::valid : Outcome::badSignature;
}

const char* name(Outcome outcome) {
    switch (outcome) {
        case Outcome::valid:
            return "valid";
        case Outcome::notPinned:
            return "notPinned";
        case Outcome::staleTimestamp:
            return "staleTimestamp";
        case Outcome::badSignature:
            return "badSignature";
        // malformed and any value outside the enum both reach the final return.
        case Outcome::malformed:
            break;
    }
    return "malformed";
}

}  // namespace HostAttestationVerifier
}  // namespace vazodizovo
