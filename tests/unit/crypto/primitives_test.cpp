// The OpenSSL wrappers against published vectors and values recorded from independent tools
// (the openssl command line, another AES-GCM implementation).
#include <gtest/gtest.h>

#include "core/crypto/aes_gcm.hpp"
#include "core/crypto/hkdf.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/sha256.hpp"
#include "core/crypto/x25519.hpp"
#include "test_hex.hpp"

namespace vazodizovo {
namespace {

using testing::hex;

// Copies a view into Bytes so it compares directly with the vectors built by hex().
Bytes toVector(ByteView v) {
    return Bytes(v.begin(), v.end());
}

// Each public key must come out of its private key, and both agreements, each party's private key
// with the other's public key, must give the same shared secret.
TEST(X25519, Rfc7748AgreementBothWays) {
    const Bytes alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Bytes alicePub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const Bytes bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

    auto alice = x25519::privateKey(alicePriv);
    auto bob = x25519::privateKey(bobPriv);
    // Stops here if either 32-byte private key is refused, because the rest dereferences both.
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(toVector(x25519::publicBytes(*alice)), alicePub);
    EXPECT_EQ(toVector(x25519::publicBytes(*bob)), bobPub);

    auto bobPublic = x25519::publicKey(bobPub);
    auto alicePublic = x25519::publicKey(alicePub);
    auto s1 = x25519::sharedSecret(*alice, *bobPublic);
    auto s2 = x25519::sharedSecret(*bob, *alicePublic);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(toVector(s1->span()), shared);
    EXPECT_EQ(toVector(s2->span()), shared);
}

TEST(X25519, WrongLengthsAndSmallOrderPointsGiveNothing) {
    // Only 32-byte keys are accepted: 0, 31 and 33 bytes give an empty result for private and
    // public keys alike.
    for (std::size_t n : {0, 31, 33}) {
        EXPECT_FALSE(x25519::privateKey(Bytes(n, 1))) << n;
        EXPECT_FALSE(x25519::publicKey(Bytes(n, 1))) << n;
    }
    auto priv = x25519::generate();
    // Points of small order: the agreement with any of them is all zeros.
    const Bytes smallOrder[] = {
        Bytes(32, 0),
        hex("0100000000000000000000000000000000000000000000000000000000000000"),
        hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
        hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
        hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    };
    for (const auto& point : smallOrder) {
        // These points parse as public keys; the refusal comes only from sharedSecret, which gives
        // nothing for them.
        auto peer = x25519::publicKey(point);
        ASSERT_TRUE(peer);
        EXPECT_FALSE(x25519::sharedSecret(*priv, *peer));
    }
}

TEST(Hkdf, Rfc5869CaseOne) {
    const Bytes ikm(22, 0x0b);
    const Bytes salt = hex("000102030405060708090a0b0c");
    const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
    // Extract turns salt and input keying material into the pseudorandom key; expand then fills
    // okm to its size, here 42 bytes.
    auto prk = hkdf::extract(salt, ikm);
    EXPECT_EQ(toVector(prk.span()),
              hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    Bytes okm(42);
    hkdf::expand(prk.span(), info, okm);
    EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf3400"
                       "7208d5b887185865"));
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(toVector(sha256(asBytes("abc"))),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // An empty input has a fixed digest too, so hashing nothing is valid.
    EXPECT_EQ(toVector(sha256({})),
              hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Random, FillsAndDiffers) {
    auto a = randomArray<32>();
    auto b = randomArray<32>();
    // Two 32-byte draws match with probability 2^-256, so equality would mean repeated or unfilled
    // output.
    EXPECT_NE(a, b);
    Bytes empty;
    randomBytes(empty);  // nothing to fill is not an error
}

class AesGcmTest : public ::testing::Test {
  protected:
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    Bytes plain;
    const Bytes aad = toBytes("aad");
    // Recorded from an independent AES-GCM implementation: ciphertext then tag.
    const Bytes expected =
        hex("4705d80ed9c6e82ab57ed1c6e5b21a04f3a1f9b17ce8c5dd90c85338d9a2d26be1f7400953c218896cbb59"
            "c0bcbc6a71be0e3ee836a5d95bb718bc84bc48475730fb08af0f32cc90e4abac63fb942cc108bdf7273a30"
            "09099592e8b1fc7b2b146b5ff7536272f5fdbaf066c5ea7d95e2d7715277");

    // Key and nonce bytes are 0, 1, 2 and so on, and the 100 plaintext bytes are i*7 truncated to
    // 8 bits. For example, i = 40 gives 280 mod 256 = 24. The recorded expected value depends on
    // exactly these inputs.
    void SetUp() override {
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < nonce.size(); ++i)
            nonce[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < 100; ++i)
            plain.push_back(static_cast<std::uint8_t>(i * 7));
    }
};

TEST_F(AesGcmTest, PiecewiseAndInPlaceMatchTheReference) {
    // The same 100 bytes fed in pieces of 1, 7, 16 or 100 must give the same ciphertext and tag; 7
    // and 16 leave final pieces of 2 and 4 bytes, which the min below clamps.
    for (std::size_t piece : {1, 7, 16, 100}) {
        Bytes out = plain;  // encrypted in place
        AesGcm gcm(AesGcm::Mode::seal, key, nonce, aad);
        for (std::size_t at = 0; at < out.size(); at += piece) {
            std::size_t n = std::min(piece, out.size() - at);
            // The output pointer is the input's own address, so each update encrypts in place.
            gcm.update(ByteView(out).subspan(at, n), out.data() + at);
        }
        std::array<std::uint8_t, 16> tag{};
        gcm.finishSeal(tag);
        // Appending the 16-byte tag matches the recorded layout of ciphertext then tag.
        out.insert(out.end(), tag.begin(), tag.end());
        EXPECT_EQ(out, expected) << "piece " << piece;
    }
}

TEST_F(AesGcmTest, OpenVerifiesTagAssociatedDataAndText) {
    // Splits the sealed bytes into the text and the trailing 16-byte tag, decrypts the text in
    // place, and returns whether finishOpen accepted the tag together with the decrypted text.
    auto openWith = [&](Bytes sealed, const Bytes& associated) {
        Bytes text(sealed.begin(), sealed.end() - 16);
        std::array<std::uint8_t, 16> tag{};
        std::copy(sealed.end() - 16, sealed.end(), tag.begin());
        AesGcm gcm(AesGcm::Mode::open, key, nonce, associated);
        gcm.update(text, text.data());
        bool ok = gcm.finishOpen(tag);
        return std::make_pair(ok, text);
    };
    auto [ok, text] = openWith(expected, aad);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, plain);

    // Associated data that differs in one letter must fail the tag check.
    EXPECT_FALSE(openWith(expected, toBytes("aae")).first);
    // Offsets 0 and 99 are the first and last ciphertext bytes, and 100 and 115 are the first and
    // last tag bytes; flipping the top bit of any of them must fail.
    for (std::size_t at : {std::size_t{0}, std::size_t{99}, std::size_t{100}, std::size_t{115}}) {
        Bytes tampered = expected;
        tampered[at] ^= 0x80;
        EXPECT_FALSE(openWith(tampered, aad).first) << at;
    }
}

}  // namespace
}  // namespace vazodizovo
