/*
 * Encodes and decodes the VIDEO, POINTER and KEY payloads with the big-endian helpers, and builds
 * and reads PING frames. Each decoder checks the length before any read, so the aborting readers
 * are never reached past the end. Short or wrongly sized input is reported as a ProtoError
 * instead.
 */
#include "core/protocol/binary_payloads.hpp"

#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {

Bytes VideoSample::encode() const {
    Bytes out;
    out.reserve(headerLen + data.size());
    // The 64-bit timestamp, the key-frame byte and the reserved zero byte make up the headerLen
    // bytes that come before the data.
    BE::append64(out, ptsMicros);
    out.push_back(isKeyframe ? 0x01 : 0x00);
    out.push_back(0x00);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

VideoSample VideoSample::decode(ByteView payload) {
    if (payload.size() < headerLen) {
        throw ProtoError::shortFrame();
    }
    VideoSample s;
    s.ptsMicros = BE::readU64(payload, 0);
    // Byte 9, the reserved byte, is skipped; the data starts right after it.
    s.isKeyframe = payload[8] != 0;
    s.data.assign(payload.begin() + headerLen, payload.end());
    return s;
}

Bytes PointerEvent::encode() const {
    Bytes out;
    out.reserve(encodedLen);
    BE::append16(out, x);
    BE::append16(out, y);
    out.push_back(buttons.rawValue);
    out.push_back(action.rawValue);
    // The scroll deltas are written as their two's-complement bit patterns, which readI16 turns
    // back into the same signed values.
    BE::append16(out, static_cast<std::uint16_t>(scrollX));
    BE::append16(out, static_cast<std::uint16_t>(scrollY));
    return out;
}

PointerEvent PointerEvent::decode(ByteView payload) {
    // The length must match exactly, so longer payloads are refused as well as short ones.
    if (payload.size() != encodedLen) {
        throw ProtoError::lengthMismatch();
    }
    PointerEvent e;
    e.x = BE::readU16(payload, 0);
    e.y = BE::readU16(payload, 2);
    e.buttons.rawValue = payload[4];
    e.action.rawValue = payload[5];
    e.scrollX = BE::readI16(payload, 6);
    e.scrollY = BE::readI16(payload, 8);
    return e;
}

Bytes KeyEvent::encode() const {
    Bytes out;
    out.reserve(2 + code.size());
    out.push_back(down ? 0x01 : 0x00);
    out.push_back(mods.rawValue);
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

KeyEvent KeyEvent::decode(ByteView payload) {
    if (payload.size() < 2) {
        throw ProtoError::shortFrame();
    }
    KeyEvent e;
    e.down = payload[0] != 0;
    e.mods.rawValue = payload[1];
    // Everything after the two header bytes is the code; a payload of exactly 2 bytes gives an
    // empty code.
    e.code = text::repairUTF8(asChars(payload.subspan(2)));
    return e;
}

namespace Heartbeat {

Frame ping(std::uint64_t echo) {
    return Frame(MsgType::ping, 0, BE::u64(echo));
}

Frame pong(std::uint64_t echo) {
    // A pong uses the same ping message type, with pongFlag in the flags argument where ping
    // passes 0, and echoes the value back.
    return Frame(MsgType::ping, pongFlag, BE::u64(echo));
}

std::uint64_t echo(const Frame& frame) {
    if (frame.payload.size() < 8) {
        throw ProtoError::shortFrame();
    }
    return BE::readU64(frame.payload, 0);
}

bool isPong(const Frame& frame) {
    // Only the pong bit is tested. Other flag bits are ignored, and the frame's message type is
    // not checked.
    return (frame.flags & pongFlag) != 0;
}

}  // namespace Heartbeat
}  // namespace vazodizovo
