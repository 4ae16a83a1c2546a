#pragma once
// The compact binary payloads: VIDEO, POINTER and KEY (the plaintext inside their sealed
// payloads) and PING (the frame payload itself). Integers are big-endian.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/protocol/frame.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

// One encoded video access unit.
struct VideoSample {
    static constexpr std::size_t headerLen = 10;

    std::uint64_t ptsMicros = 0;
    bool isKeyframe = false;
    Bytes data;  // H.264, length-prefixed

    // pts (8), keyframe byte, reserved zero byte, data: 10 + n bytes in one allocation.
    Bytes encode() const;
    // For peers that receive video: fewer than 10 bytes is ProtoError::shortFrame; a non-zero
    // keyframe byte means a key frame; the reserved byte is ignored.
    static VideoSample decode(ByteView payload);

    friend bool operator==(const VideoSample&, const VideoSample&) = default;
};

// One pointer action of the operator.
struct PointerEvent {
    static constexpr std::size_t encodedLen = 10;

    // Buttons held after the event; other bits are carried but mean nothing.
    struct Buttons {
        static constexpr std::uint8_t left = 0x01;
        static constexpr std::uint8_t right = 0x02;
        static constexpr std::uint8_t middle = 0x04;
        std::uint8_t rawValue = 0;
        constexpr bool contains(std::uint8_t bits) const { return (rawValue & bits) == bits; }
        friend bool operator==(const Buttons&, const Buttons&) = default;
    };

    // The action byte; bytes above 3 are kept as they are (kind() is unknown).
    struct Action {
        enum class Kind : std::uint8_t { move = 0, down = 1, up = 2, scroll = 3, unknown };
        std::uint8_t rawValue = 0;
        static constexpr Action move() { return {0}; }
        static constexpr Action down() { return {1}; }
        static constexpr Action up() { return {2}; }
        static constexpr Action scroll() { return {3}; }
        constexpr Kind kind() const {
            return rawValue <= 3 ? static_cast<Kind>(rawValue) : Kind::unknown;
        }
        friend bool operator==(const Action&, const Action&) = default;
    };

    std::uint16_t x = 0;  // 0 = first point, 65535 = last, on the shared display
    std::uint16_t y = 0;
    Buttons buttons;
    Action action;
    std::int16_t scrollX = 0;  // wheel deltas in lines
    std::int16_t scrollY = 0;

    Bytes encode() const;
    // Exactly 10 bytes, else ProtoError::lengthMismatch.
    static PointerEvent decode(ByteView payload);

    friend bool operator==(const PointerEvent&, const PointerEvent&) = default;
};

// One key press or release.
struct KeyEvent {
    struct Modifiers {
        static constexpr std::uint8_t shift = 0x01;
        static constexpr std::uint8_t control = 0x02;
        static constexpr std::uint8_t alt = 0x04;
        static constexpr std::uint8_t meta = 0x08;
        std::uint8_t rawValue = 0;
        constexpr bool contains(std::uint8_t bits) const { return (rawValue & bits) == bits; }
        friend bool operator==(const Modifiers&, const Modifiers&) = default;
    };

    bool down = false;
    Modifiers mods;
    std::string code;  // physical key name ("KeyA", "Enter", ...), UTF-8

    // down byte, modifiers, then the code's UTF-8 bytes up to the end.
    Bytes encode() const;
    // Fewer than 2 bytes is ProtoError::shortFrame; the code is decoded as UTF-8 with repair
    // (U+FFFD), so the text never fails.
    static KeyEvent decode(ByteView payload);

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Keep-alive echo on `ping` frames.
namespace Heartbeat {

inline constexpr std::uint8_t pongFlag = 0x01;

Frame ping(std::uint64_t echo);
Frame pong(std::uint64_t echo);
// The first 8 payload bytes; fewer is ProtoError::shortFrame, later bytes are ignored.
std::uint64_t echo(const Frame& frame);
bool isPong(const Frame& frame);

}  // namespace Heartbeat
}  // namespace vazodizovo
