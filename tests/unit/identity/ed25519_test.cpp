/*
 * Tests the Ed25519 wrapper. The fixed key must reproduce a known public key and empty-message
 * signature. Generated keys must round-trip through their 32-byte raw form. Verification must
 * reject any altered or truncated message, signature or key by returning false.
 */
#include "core/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "identity_test_support.hpp"

namespace vazodizovo {
namespace {

using namespace testing_identity;

TEST(Ed25519, KnownAnswerOfRfc8032) {
    const Ed25519PrivateKey key = fixedKey();
    EXPECT_EQ(toHex(key.publicKey()), kPublicHex);
    EXPECT_EQ(toHex(key.sign({})),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
              "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    // The raw representation is the 32-byte seed, which equals kSeedHex.
    EXPECT_EQ(toHex(key.rawRepresentation().span()), kSeedHex);
}

TEST(Ed25519, GeneratedKeysRoundTripAndVerify) {
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey other = Ed25519PrivateKey::generate();
    EXPECT_NE(key.publicKey(), other.publicKey());
    const auto again = Ed25519PrivateKey::fromRaw(key.rawRepresentation().span());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->publicKey(), key.publicKey());

    const Bytes message = toBytes("message");
    const Ed25519Signature signature = key.sign(message);
    const Ed25519PublicKeyBytes pub = key.publicKey();
    EXPECT_TRUE(ed25519Verify(pub, message, signature));

    Bytes tamperedMessage = message;
    tamperedMessage[0] ^= 1;
    Ed25519Signature tamperedSignature = signature;
    // Flips the top bit of signature byte 10.
    tamperedSignature[10] ^= 0x80;
    EXPECT_FALSE(ed25519Verify(pub, tamperedMessage, signature));
    EXPECT_FALSE(ed25519Verify(pub, message, tamperedSignature));
    EXPECT_FALSE(ed25519Verify(other.publicKey(), message, signature));
    // Truncated keys and signatures make ed25519Verify return false rather than throw.
    EXPECT_FALSE(ed25519Verify(ByteView(pub).first(31), message, signature));
    EXPECT_FALSE(ed25519Verify(pub, message, ByteView(signature).first(63)));
}

// fromRaw accepts exactly 32 bytes; 31, 33 and empty inputs all give nullopt.
TEST(Ed25519, RawKeysMustBe32Bytes) {
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(31, 1)).has_value());
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(33, 1)).has_value());
    EXPECT_FALSE(Ed25519PrivateKey::fromRaw({}).has_value());
    EXPECT_TRUE(ed25519IsValidPublicKey(fromHex(kPublicHex)));
    EXPECT_FALSE(ed25519IsValidPublicKey(Bytes(31, 1)));
}

}  // namespace
}  // namespace vazodizovo
