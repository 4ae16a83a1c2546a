/*
 * Checks the frame codec: an 8-byte header (type byte, flags byte, two reserved bytes, then a
 * big-endian 32-bit payload length) followed by the payload. It pins the exact wire bytes, round
 * trips through Frame::decode, the order in which decoding errors are chosen, the payload size
 * limit, the French error texts and which raw type bytes name sealed message types.
 */
#include "core/protocol/frame.hpp"

#include <gtest/gtest.h>

#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"

namespace vazodizovo {
namespace {

// Returns the ProtoError that decoding raises; if decoding succeeds it records a non-fatal failure
// and returns an aead error only so the caller's comparison still has a value to check.
ProtoError decodeError(const Bytes& message) {
    try {
        Frame::decode(message);
    } catch (const ProtoError& e) {
        return e;
    }
    ADD_FAILURE() << "decoded without error";
    return ProtoError::aead();
}

TEST(Frame, PingEncodesToSixteenExactBytes) {
    Frame ping(MsgType::ping, 0x01, BE::u64(0x0102030405060708));
    // Type 0x4F, flags 0x01, two zero reserved bytes, length 8 in bytes 4 to 7, then the eight
    // payload bytes that BE::u64 writes most significant first.
    Bytes expected = {0x4F, 0x01, 0, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ping.encode(), expected);
    EXPECT_EQ(Frame::decode(expected), ping);
}

TEST(Frame, EmptyPayloadAndReservedBytesIgnored) {
    // Reserved bytes 0xAB 0xCD are accepted on decode but not kept: re-encoding writes zeros
    // there.
    Bytes message = {0x30, 0x07, 0xAB, 0xCD, 0, 0, 0, 0};
    Frame f = Frame::decode(message);
    EXPECT_EQ(f.msgType, MsgType::reqKeyframe);
    EXPECT_EQ(f.flags, 0x07);
    EXPECT_TRUE(f.payload.empty());
    EXPECT_EQ(f.encode(), (Bytes{0x30, 0x07, 0, 0, 0, 0, 0, 0}));
}

TEST(Frame, DecodeErrorsInOrder) {
    struct Case {
        const char* name;
        Bytes message;
        ProtoError expected;
    };
    // Each case would also fail a later check, so the expected error shows the order of checks:
    // under 8 bytes, then an unknown type, then a declared length over the limit, then a declared
    // length differing from the bytes present. The fourth case declares 0x00400001 = 4194305 bytes
    // and carries none, yet reports tooLarge rather than lengthMismatch.
    const Case cases[] = {
        {"empty", {}, ProtoError::shortFrame()},
        {"seven bytes", {0x01, 0, 0, 0, 0, 0, 0}, ProtoError::shortFrame()},
        {"unknown type before length", {0x12, 0, 0, 0, 0, 0, 0, 9}, ProtoError::badType(0x12)},
        {"declared over limit",
         {0x11, 0, 0, 0, 0x00, 0x40, 0x00, 0x01},
         ProtoError::tooLarge(4194305)},
        {"shorter than declared", {0x11, 0, 0, 0, 0, 0, 0, 2, 0xAA}, ProtoError::lengthMismatch()},
        {"longer than declared", {0x11, 0, 0, 0, 0, 0, 0, 0, 0xAA}, ProtoError::lengthMismatch()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeError(c.message), c.expected) << c.name;
    }
    // Unknown type bytes spread through the range, each with a zero length so only the type check
    // can fail.
    for (std::uint8_t b : {0x00, 0x04, 0x12, 0x24, 0x41, 0x50}) {
        EXPECT_EQ(decodeError(Bytes{b, 0, 0, 0, 0, 0, 0, 0}), ProtoError::badType(b));
    }
}

TEST(Frame, PayloadLimitIsExact) {
    Bytes big(Frame::maxPayload, 0x5A);
    Frame f(MsgType::video, 0, big);
    Bytes wire = f.encode();
    ASSERT_EQ(wire.size(), Frame::maxPayload + 8);
    EXPECT_EQ(Frame::decode(wire), f);

    // One byte past maxPayload makes encode itself refuse the frame, with the same tooLarge error
    // that decode uses.
    big.push_back(0);
    try {
        Frame(MsgType::video, 0, big).encode();
        FAIL();
    } catch (const ProtoError& e) {
        EXPECT_EQ(e, ProtoError::tooLarge(4194305));
    }
    // An empty payload seals to 24 bytes: the 8-byte header plus 16 more.
    EXPECT_EQ(Frame::sealedLength(0), 24u);
}

TEST(ProtoError, FrenchTexts) {
    EXPECT_EQ(ProtoError::badType(0x4E).description(), "type de message inconnu : 0x4E");
    EXPECT_EQ(ProtoError::tooLarge(4194305).description(),
              "charge utile de 4194305 octets au-delà de la limite de 4194304");
    EXPECT_EQ(ProtoError::replayedSequence(3, 7).description(),
              "rejeu détecté : séquence 3 reçue après 7");
    EXPECT_EQ(ProtoError::shortFrame().description(),
              "trame tronquée : moins de 8 octets d'en-tête");
    EXPECT_EQ(ProtoError::nonContributoryKey().description(),
              "clé publique du pair non contributoire : secret partagé nul (§3.1)");
}

TEST(MsgType, SealedTypesAndUnknownBytes) {
    int sealed = 0;
    // msgTypeFromRaw gives an empty optional for unknown bytes, so all 256 values are tried and
    // only known types are counted; exactly 10 of them are sealed.
    for (int b = 0; b < 256; ++b) {
        auto t = msgTypeFromRaw(static_cast<std::uint8_t>(b));
        if (t && isEncrypted(*t)) {
            ++sealed;
        }
    }
    EXPECT_EQ(sealed, 10);
    EXPECT_FALSE(isEncrypted(MsgType::ping));
    EXPECT_TRUE(isEncrypted(MsgType::stats));
    // Unlike msgTypeFromRaw, msgTypeFrom throws a ProtoError for an unknown byte.
    EXPECT_THROW(msgTypeFrom(0x50), ProtoError);
}

}  // namespace
}  // namespace vazodizovo
