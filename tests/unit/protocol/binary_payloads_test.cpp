/*
 * Checks the byte layouts of the video sample, pointer event, key event and heartbeat payloads, by
 * exact bytes and round trips. Also checks the ProtoError each decoder throws on a wrong length.
 * protoError runs a call and returns the ProtoError it throws.
 */
#include "core/protocol/binary_payloads.hpp"

#include <gtest/gtest.h>

#include "core/protocol/proto_error.hpp"

namespace vazodizovo {
namespace {

template <class F>
ProtoError protoError(F&& f) {
    try {
        f();
    } catch (const ProtoError& e) {
        return e;
    }
    // Reached only when f throws nothing, which fails the test.
    ADD_FAILURE() << "no error";
    return ProtoError::aead();
}

TEST(VideoSample, ExactBytesAndRoundTrip) {
    VideoSample s{1, true, {0xAA, 0xBB}};
    // Eight bytes of big-endian time, one byte for the key flag, one zero byte, then the data.
    Bytes expected = {0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(s.encode(), expected);
    EXPECT_EQ(VideoSample::decode(expected), s);

    VideoSample empty{0xFFFFFFFFFFFFFFFF, false, {}};
    Bytes wire = empty.encode();
    EXPECT_EQ(wire, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(VideoSample::decode(wire), empty);
    // Nine bytes are short of that ten-byte head.
    EXPECT_EQ(protoError([] { VideoSample::decode(Bytes(9, 0)); }), ProtoError::shortFrame());
}

TEST(PointerEvent, LayoutAndRoundTrip) {
    PointerEvent e;
    e.x = 0x1234;
    e.y = 65535;
    e.buttons.rawValue = PointerEvent::Buttons::left | PointerEvent::Buttons::middle;
    e.action = PointerEvent::Action::scroll();
    e.scrollX = 2;
    e.scrollY = -3;
    Bytes wire = e.encode();
    // x and y as big-endian 16-bit values, the buttons byte (left with middle is 0x05) and the
    // action byte (scroll is 3). Then come scrollX and scrollY as big-endian signed 16-bit values,
    // -3 being 0xFFFD.
    EXPECT_EQ(wire, (Bytes{0x12, 0x34, 0xFF, 0xFF, 0x05, 0x03, 0x00, 0x02, 0xFF, 0xFD}));
    ASSERT_EQ(wire.size(), PointerEvent::encodedLen);
    PointerEvent back = PointerEvent::decode(wire);
    EXPECT_EQ(back, e);
    EXPECT_EQ(back.scrollY, -3);
    EXPECT_TRUE(back.buttons.contains(PointerEvent::Buttons::left));
    EXPECT_FALSE(back.buttons.contains(PointerEvent::Buttons::right));
}

TEST(PointerEvent, ActionBytesAndLengths) {
    struct Case {
        std::uint8_t raw;
        PointerEvent::Action::Kind kind;
    };
    const Case cases[] = {
        {0, PointerEvent::Action::Kind::move},    {1, PointerEvent::Action::Kind::down},
        {2, PointerEvent::Action::Kind::up},      {3, PointerEvent::Action::Kind::scroll},
        {4, PointerEvent::Action::Kind::unknown}, {0xFF, PointerEvent::Action::Kind::unknown},
    };
    for (const auto& c : cases) {
        // Action bytes 4 and 0xFF decode as unknown but keep their raw value, so encode() gives
        // the same ten bytes back; 0x8000 and 0x7FFF decode to the signed 16-bit limits.
        Bytes wire = {0, 0, 0, 0, 0xF8, c.raw, 0x80, 0x00, 0x7F, 0xFF};
        PointerEvent e = PointerEvent::decode(wire);
        EXPECT_EQ(e.action.kind(), c.kind) << int(c.raw);
        EXPECT_EQ(e.action.rawValue, c.raw);
        EXPECT_EQ(e.buttons.rawValue, 0xF8);  // meaningless bits are carried
        EXPECT_EQ(e.scrollX, -32768);
        EXPECT_EQ(e.scrollY, 32767);
        EXPECT_EQ(e.encode(), wire);
    }
    // Only exactly ten bytes decode: one fewer or one more is a length mismatch.
    for (std::size_t n : {0, 9, 11}) {
        EXPECT_EQ(protoError([n] { PointerEvent::decode(Bytes(n, 0)); }),
                  ProtoError::lengthMismatch())
            << n;
    }
}

TEST(KeyEvent, DecodingCases) {
    struct Case {
        const char* name;
        Bytes wire;
        bool down;
        std::uint8_t mods;
        std::string code;
    };
    // Byte 0 is the press flag, byte 1 the modifiers, and the rest the UTF-8 code. An invalid byte
    // or a truncated sequence becomes one U+FFFD, while each byte of an encoded surrogate becomes
    // its own.
    const Case cases[] = {
        {"press, no code", {0x01, 0x00}, true, 0, ""},
        {"release of C with shift and meta", {0x00, 0x09, 'K', 'e', 'y', 'C'}, false, 0x09, "KeyC"},
        {"any non-zero byte is a press",
         {0x80, 0xF1, 'E', 'n', 't', 'e', 'r'},
         true,
         0xF1,
         "Enter"},
        {"invalid byte repaired", {0x01, 0x01, 'K', 0xFF, 'y'}, true, 1, "K\uFFFDy"},
        {"truncated sequence repaired", {0x01, 0x00, 'A', 0xE2, 0x82}, true, 0, "A\uFFFD"},
        {"surrogate repaired per byte",
         {0x00, 0x00, 0xED, 0xA0, 0x80},
         false,
         0,
         "\uFFFD\uFFFD\uFFFD"},
        {"non-ASCII kept", {0x01, 0x00, 0xC3, 0xA9}, true, 0, "é"},
    };
    for (const auto& c : cases) {
        KeyEvent e = KeyEvent::decode(c.wire);
        EXPECT_EQ(e.down, c.down) << c.name;
        EXPECT_EQ(e.mods.rawValue, c.mods) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
    }
    KeyEvent control{false, {KeyEvent::Modifiers::control | KeyEvent::Modifiers::meta}, "KeyC"};
    // Control with meta encodes as 0x0A.
    EXPECT_EQ(control.encode(), (Bytes{0x00, 0x0A, 'K', 'e', 'y', 'C'}));
    EXPECT_TRUE(control.mods.contains(KeyEvent::Modifiers::meta));
    EXPECT_FALSE(control.mods.contains(KeyEvent::Modifiers::shift));
    EXPECT_EQ(KeyEvent::decode(control.encode()), control);
    KeyEvent shiftAlt{true, {KeyEvent::Modifiers::shift | KeyEvent::Modifiers::alt}, "Tab"};
    EXPECT_EQ(shiftAlt.encode(), (Bytes{0x01, 0x05, 'T', 'a', 'b'}));
    // Fewer than the two head bytes is a short frame; the code itself may be empty.
    for (std::size_t n : {0, 1}) {
        EXPECT_EQ(protoError([n] { KeyEvent::decode(Bytes(n, 1)); }), ProtoError::shortFrame());
    }
}

TEST(Heartbeat, PingPongAndEcho) {
    Frame ping = Heartbeat::ping(0x0102030405060708);
    EXPECT_EQ(ping.encode(), (Bytes{0x4F, 0x00, 0, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
    // The eight-byte value ends the frame in big-endian order; a ping carries no pong flag.
    EXPECT_FALSE(Heartbeat::isPong(ping));
    Frame pong = Heartbeat::pong(42);
    EXPECT_EQ(pong.msgType, MsgType::ping);
    EXPECT_EQ(pong.flags, Heartbeat::pongFlag);
    EXPECT_TRUE(Heartbeat::isPong(pong));
    // Flags 0xFF, which include the pong flag, count as a pong too.
    EXPECT_TRUE(Heartbeat::isPong(Frame(MsgType::ping, 0xFF, {})));
    EXPECT_EQ(Heartbeat::echo(pong), 42u);

    Frame longer(MsgType::ping, 0,
                 {0, 0, 0, 0, 0, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    // echo reads the first eight payload bytes big-endian, so 00…01 00 is 256 and the 0xEE bytes
    // after them are ignored; seven bytes are too short.
    EXPECT_EQ(Heartbeat::echo(longer), 256u);
    EXPECT_EQ(protoError([] { Heartbeat::echo(Frame(MsgType::ping, 0, Bytes(7, 0))); }),
              ProtoError::shortFrame());
}

}  // namespace
}  // namespace vazodizovo
