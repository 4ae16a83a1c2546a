// Host data from outside: the HELLO "host" object decoded and judged against a fixed pinned
// host, and the stored enrolment record decoded, re-encoded and decoded again.
//
// Input: one JSON text, tried both as an attestation and as an enrolment record.
#include <cstdint>
#include <cstdlib>

#include "core/crypto/ed25519.hpp"
#include "core/identity/enrolment_record.hpp"
#include "core/identity/host_attestation_verifier.hpp"
#include "core/protocol/host_error.hpp"

using namespace vazodizovo;

namespace {

// The host of the kept corpus: the key of RFC 8032's first vector, and the corpus' host id.
constexpr std::uint8_t kPinnedIdentity[32] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
constexpr std::uint8_t kPinnedHost[16] = {0x5f, 0x0c, 0x6b, 0x7e, 0x3a, 0x1d, 0x4e, 0x8f,
                                          0x9b, 0x2a, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x5b};
constexpr std::int64_t kNow = 1767225600;

std::uint8_t sessionKey[32];

void attestation(ByteView in) {
    HostAttestation attestation;
    try {
        attestation = ProtoJSON::decode<HostAttestation>(in);
    } catch (const JSONDecodeError&) {
        return;
    }
    HostAttestationFields fields;
    try {
        fields = HostAttestationFields::decode(attestation);
    } catch (const HostError&) {
        return;
    }
    const Bytes message = fields.message(sessionKey);
    if (message.size() != HostWire::attestationPrefixLength + fields.name.size()) {
        std::abort();
    }
    const auto outcome =
        HostAttestationVerifier::verify(fields, kPinnedIdentity, kPinnedHost, sessionKey, kNow);
    // Valid means signed by the pinned key over the pinned host's message, whatever id it names.
    if (outcome == HostAttestationVerifier::Outcome::valid) {
        const Bytes pinnedMessage =
            HostWire::attestationMessage(kPinnedHost, kPinnedIdentity, sessionKey, fields.nonce,
                                         fields.ts, fields.forceAllowed, fields.name);
        if (!ed25519Verify(kPinnedIdentity, pinnedMessage, fields.sig)) {
            std::abort();
        }
    }
}

void record(ByteView in) {
    EnrolmentRecord decoded;
    try {
        decoded = ProtoJSON::decode<EnrolmentRecord>(in);
    } catch (const JSONDecodeError&) {
        return;
    }
    (void)decoded.hostNameForDisplay();
    (void)decoded.tenantNameForDisplay();
    if (ProtoJSON::decode<EnrolmentRecord>(ProtoJSON::encode(decoded)) != decoded) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < sizeof sessionKey; ++i) {
        sessionKey[i] = static_cast<std::uint8_t>(0x20 + i);
    }
    const ByteView in(data, size);
    attestation(in);
    record(in);
    return 0;
}
