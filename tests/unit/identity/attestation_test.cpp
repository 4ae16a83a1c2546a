/*
 * Tests for host attestations. The fixture enrols an identity with the fixed key and builds
 * attestations over the fixed session key and nonce. It verifies each one against the pinned
 * public key and host UUID bytes, and any of these can be overridden per call. The tests pin a
 * known answer, the order in which decode reports bad fields, and the 120-second freshness window,
 * including differences that overflow. They also check which inputs the signature binds and where
 * forceAllowed sits in the signed message. A last test checks prepareEnrolment's proof against
 * verifyEnrolment.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/host_identity.hpp"
#include "core/protocol/host_error.hpp"
#include "core/support/base64url.hpp"
#include "identity_test_support.hpp"

namespace vazodizovo {
namespace {

using namespace testing_identity;
using Outcome = HostAttestationVerifier::Outcome;

// An enrolled identity with the fixed key, and what the relay has pinned for it.
class Attestation : public ::testing::Test {
  protected:
    // Enrols with forceAllowed true and the fixed key, so an attestation made with the fixed nonce
    // and a given time is fully deterministic.
    void SetUp() override {
        identity.enrol(kHostID, "t-1", "Entreprise", "Poste d'accueil é", true, fixedKey());
    }
    // Passing the nonce and time explicitly bypasses both the fresh random nonce and the fixture
    // clock.
    HostAttestation attest(std::int64_t at = kTs) {
        return identity.attest(sessionKey(), fixedNonce(), Date::fromUnix(double(at)));
    }
    // An empty view selects the default, so this helper cannot pass an empty session key or pin.
    // Tests that need other extremes call HostAttestationVerifier::verify directly.
    Outcome verify(const HostAttestation& a, std::int64_t now = kTs, ByteView session = {},
                   ByteView pinnedIdentity = {}, ByteView pinnedHost = {}) {
        // The defaults are locals so that the views made from them stay alive for the whole verify
        // call.
        const Bytes defaultSession = sessionKey();
        const Bytes defaultIdentity = fromHex(kPublicHex);
        const auto defaultHost = HostWire::rawUUID(kHostID, "id");
        return HostAttestationVerifier::verify(
            HostAttestationFields::decode(a),
            pinnedIdentity.empty() ? defaultIdentity : pinnedIdentity,
            pinnedHost.empty() ? ByteView(defaultHost) : pinnedHost,
            session.empty() ? ByteView(defaultSession) : session, now);
    }

    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    // The clock reads kTs + 0.9, so attestations that rely on it show ts being rounded down to
    // kTs.
    HostIdentity identity{store, [] { return Date::fromUnix(double(kTs) + 0.9); }};
};

TEST_F(Attestation, KnownAnswer) {
    const HostAttestation a = attest();
    EXPECT_EQ(a.id, kHostID);
    // Every encoded field is fixed because the key, session key, nonce and time are all fixed. Any
    // change to the encoding or to the message layout breaks these expectations.
    EXPECT_EQ(a.identity, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    EXPECT_EQ(a.nonce, "oKGio6SlpqeoqaqrrK2urw");
    EXPECT_EQ(a.ts, kTs);
    EXPECT_EQ(a.sig,
              "hdF-nqXgxTiuEO-HZoxQNLGmyPYDiaLlaFIs3bs4Ib2B9luZzbV8iLkGRMMV7shuadv87QcEoyGlce3Tinmv"
              "CA");
    EXPECT_TRUE(a.forceAllowed);
    EXPECT_EQ(a.name, "Poste d'accueil é");
}

TEST_F(Attestation, TimeIsRoundedDownAndNonceIsFreshByDefault) {
    const HostAttestation a = identity.attest(sessionKey());
    EXPECT_EQ(a.ts, kTs) << "the clock reads kTs + 0.9";
    EXPECT_EQ(verify(a), Outcome::valid);
    EXPECT_NE(identity.attest(sessionKey()).nonce, a.nonce);
    // The time is floored, not truncated toward zero: -0.5 seconds becomes -1, not 0.
    EXPECT_EQ(identity.attest(sessionKey(), fixedNonce(), Date::fromUnix(-0.5)).ts, -1);
}

TEST_F(Attestation, DecodeGivesTheFieldsAndMessage) {
    const HostAttestation a = attest();
    const HostAttestationFields fields = HostAttestationFields::decode(a);
    EXPECT_EQ(toHex(fields.id), "5f0c6b7e3a1d4e8f9b2a0c1d2e3f4a5b");
    EXPECT_EQ(toHex(fields.identity), kPublicHex);
    EXPECT_EQ(Bytes(fields.nonce.begin(), fields.nonce.end()), fixedNonce());
    EXPECT_EQ(fields.ts, kTs);
    EXPECT_TRUE(fields.forceAllowed);
    const Bytes message = fields.message(sessionKey());
    // The message is 140 fixed bytes followed by the name's UTF-8 bytes. "Poste d'accueil é" is 18
    // bytes because é takes two, so the message here is 158 bytes.
    EXPECT_EQ(message.size(), 140u + a.name.size());
    EXPECT_TRUE(ed25519Verify(fields.identity, message, fields.sig));

    // Decoding is case-insensitive for the UUID, so an upper-case id yields the same 16 bytes and
    // the same message.
    HostAttestation upper = a;
    upper.id = "5F0C6B7E-3A1D-4E8F-9B2A-0C1D2E3F4A5B";
    EXPECT_EQ(HostAttestationFields::decode(upper).message(sessionKey()), message);
}

TEST_F(Attestation, DecodeRejectsTheFirstBadFieldInOrder) {
    struct Case {
        const char* name;
        void (*spoil)(HostAttestation&);
        HostError expected;
    };
    // The second case spoils id and identity together to show that only the first bad field in
    // order (id) is reported. Nonces must be exactly 16 bytes and signatures exactly 64. A
    // 65536-byte name gets its own error, which carries the length.
    const Case cases[] = {
        {"id not a UUID", [](HostAttestation& a) { a.id = "host-1"; }, HostError::malformed("id")},
        {"id and identity bad",
         [](HostAttestation& a) {
             a.id = "";
             a.identity = "";
         },
         HostError::malformed("id")},
        {"identity too short", [](HostAttestation& a) { a.identity.pop_back(); },
         HostError::malformed("identity")},
        {"identity in standard base64",
         [](HostAttestation& a) { a.identity = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"; },
         HostError::malformed("identity")},
        {"nonce with padding", [](HostAttestation& a) { a.nonce += "="; },
         HostError::malformed("nonce")},
        {"nonce of 15 bytes", [](HostAttestation& a) { a.nonce = base64url::encode(Bytes(15)); },
         HostError::malformed("nonce")},
        {"nonce of 17 bytes", [](HostAttestation& a) { a.nonce = base64url::encode(Bytes(17)); },
         HostError::malformed("nonce")},
        {"signature of 63 bytes", [](HostAttestation& a) { a.sig = base64url::encode(Bytes(63)); },
         HostError::malformed("sig")},
        {"name too long", [](HostAttestation& a) { a.name = std::string(65536, 'n'); },
         HostError::nameTooLong(65536)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostAttestation a = attest();
        c.spoil(a);
        // decode reports problems by throwing HostError. An exception of any other type escapes
        // and fails the test.
        try {
            HostAttestationFields::decode(a);
            ADD_FAILURE() << "decoded";
        } catch (const HostError& error) {
            EXPECT_EQ(error, c.expected) << error.description();
        }
    }
}

// A timestamp is fresh when |now - ts| is at most 120, so kTs ± 120 passes and kTs ± 121 is stale.
TEST_F(Attestation, FreshnessWindowIsInclusive) {
    const HostAttestation a = attest();
    EXPECT_EQ(verify(a, kTs + 120), Outcome::valid);
    EXPECT_EQ(verify(a, kTs - 120), Outcome::valid);
    EXPECT_EQ(verify(a, kTs + 121), Outcome::staleTimestamp);
    EXPECT_EQ(verify(a, kTs - 121), Outcome::staleTimestamp);

    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    HostAttestationFields extreme = HostAttestationFields::decode(a);
    // With ts at the int64 minimum and now at the maximum, now - ts does not fit in int64. The
    // verifier must still answer stale rather than accept a wrapped value.
    extreme.ts = kMin;
    const Bytes pinned = fromHex(kPublicHex);
    const auto host = HostWire::rawUUID(kHostID, "id");
    EXPECT_EQ(HostAttestationVerifier::verify(extreme, pinned, host, sessionKey(), kMax),
              Outcome::staleTimestamp)
        << "the difference overflows";
    extreme.ts = kMax;
    EXPECT_EQ(HostAttestationVerifier::verify(extreme, pinned, host, sessionKey(), kMin),
              Outcome::staleTimestamp);
}

TEST_F(Attestation, RejectsWhatWasNotSignedForThisConnectionAndHost) {
    const HostAttestation a = attest();
    EXPECT_EQ(verify(a), Outcome::valid);

    // The session key is part of the signed message, so verifying against another connection's key
    // fails on the signature.
    const Bytes otherSession = range(0x60, 32);
    EXPECT_EQ(verify(a, kTs, otherSession), Outcome::badSignature) << "another connection's key";

    const auto otherKey = Ed25519PrivateKey::generate().publicKey();
    // A different pinned identity key is refused as notPinned before the signature is even
    // checked.
    EXPECT_EQ(verify(a, kTs, {}, otherKey), Outcome::notPinned);
    // Checked before anything else: even a stale attestation is first "not pinned".
    EXPECT_EQ(verify(a, kTs + 1000, {}, otherKey), Outcome::notPinned);

    // The pinned host UUID is signed rather than compared, so a wrong host gives badSignature, not
    // notPinned.
    const auto otherHost = HostWire::rawUUID("00000000-0000-4000-8000-000000000000", "id");
    EXPECT_EQ(verify(a, kTs, {}, {}, otherHost), Outcome::badSignature);
    // A pinned host shorter than 16 bytes or a session key shorter than 32 bytes is malformed, not
    // a signature failure.
    EXPECT_EQ(verify(a, kTs, {}, {}, Bytes(15, 1)), Outcome::malformed);
    EXPECT_EQ(verify(a, kTs, Bytes(31, 1)), Outcome::malformed);

    // The attestation's own id is not what is checked: changing it alone changes nothing.
    HostAttestation renamedHost = a;
    renamedHost.id = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(verify(renamedHost), Outcome::valid);
}

TEST_F(Attestation, AnyTamperedFieldBreaksTheSignature) {
    struct Case {
        const char* name;
        void (*spoil)(HostAttestation&);
    };
    // Each case changes exactly one signed input, and every such change must end in badSignature.
    const Case cases[] = {
        {"force allowed flipped", [](HostAttestation& a) { a.forceAllowed = !a.forceAllowed; }},
        {"name changed", [](HostAttestation& a) { a.name += "x"; }},
        {"time moved", [](HostAttestation& a) { a.ts += 1; }},
        {"nonce changed", [](HostAttestation& a) { a.nonce = base64url::encode(Bytes(16, 7)); }},
        {"signature changed",
         [](HostAttestation& a) {
             // Flips the lowest bit of the first signature byte, keeping the length valid so that
             // decode still succeeds.
             Bytes sig = *base64url::decodeStrict(a.sig);
             sig[0] ^= 1;
             a.sig = base64url::encode(sig);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostAttestation a = attest();
        c.spoil(a);
        EXPECT_EQ(verify(a), Outcome::badSignature);
    }
}

// Byte 137 of the message holds forceAllowed as 0x00 or 0x01. Setting it after signing must
// invalidate the signature.
TEST_F(Attestation, ForceAllowedIsByte137AndPartOfTheSignature) {
    identity.setForceAllowed(false);
    const HostAttestation withoutForce = attest();
    EXPECT_FALSE(withoutForce.forceAllowed);
    const HostAttestationFields fields = HostAttestationFields::decode(withoutForce);
    EXPECT_EQ(fields.message(sessionKey())[137], 0x00);
    HostAttestationFields forced = fields;
    forced.forceAllowed = true;
    EXPECT_EQ(forced.message(sessionKey())[137], 0x01);
    EXPECT_EQ(HostAttestationVerifier::verify(forced, fromHex(kPublicHex),
                                              HostWire::rawUUID(kHostID, "id"), sessionKey(), kTs),
              Outcome::badSignature);
}

// Checks that the enrolment proof is bound to the code's digest, the session UUID, forceAllowed
// and the trimmed name.
TEST(EnrolmentVerification, PreparedProofVerifiesOnlyForItsInputs) {
    HostIdentity identity(std::make_shared<InMemorySecretStore>());
    const char* session = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
    const PreparedEnrolment prepared = identity.prepareEnrolment("123456", session, true, " Mac ");
    const Bytes pub = *base64url::decodeStrict(prepared.identity);
    const Bytes sig = *base64url::decodeStrict(prepared.signature);
    // Unpadded base64url lengths: 64 signature bytes need ceil(64·4/3) = 86 characters, and a
    // 32-byte key needs 43.
    EXPECT_EQ(prepared.signature.size(), 86u);
    EXPECT_EQ(prepared.identity.size(), 43u);
    // The signature covers the digest of the enrolment code, not the code itself, so "123457"
    // yields a different digest and fails.
    const auto digest = HostWire::enrolmentCodeDigest("123456");
    const auto sessionBytes = HostWire::rawUUID(session, "session_id");

    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(digest, pub, sessionBytes, true, "Mac", sig),
              Outcome::valid);
    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(HostWire::enrolmentCodeDigest("123457"), pub,
                                                       sessionBytes, true, "Mac", sig),
              Outcome::badSignature);
    EXPECT_EQ(
        HostAttestationVerifier::verifyEnrolment(digest, pub, sessionBytes, false, "Mac", sig),
        Outcome::badSignature);
    EXPECT_EQ(
        HostAttestationVerifier::verifyEnrolment(digest, pub, sessionBytes, true, " Mac ", sig),
        Outcome::badSignature)
        << "the name is signed trimmed";
    // A truncated signature yields badSignature, while a 31-byte public key, a 15-byte session or
    // a 65536-byte name is malformed.
    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(digest, pub, sessionBytes, true, "Mac",
                                                       ByteView(sig).first(63)),
              Outcome::badSignature);
    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(digest, ByteView(pub).first(31),
                                                       sessionBytes, true, "Mac", sig),
              Outcome::malformed);
    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(digest, pub, Bytes(15), true, "Mac", sig),
              Outcome::malformed);
    EXPECT_EQ(HostAttestationVerifier::verifyEnrolment(digest, pub, sessionBytes, true,
                                                       std::string(65536, 'a'), sig),
              Outcome::malformed);
}

}  // namespace
}  // namespace vazodizovo
