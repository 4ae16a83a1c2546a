/*
 * Builds and parses the fixed 8-byte frame header that precedes every payload. Encoding writes the
 * type byte, the flags, two zero bytes and a 4-byte length. Decoding checks the type byte, the
 * declared length and the buffer size, in that order, and then copies the payload out. The length
 * is limited to maxPayload both ways.
 */
#include "core/protocol/frame.hpp"

#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"

namespace vazodizovo {

std::array<std::uint8_t, Frame::headerLen> Frame::header(MsgType type, std::uint8_t flags,
                                                         std::size_t payloadLength) {
    // Checked here, so every encode path refuses an oversized payload before any bytes are built.
    if (payloadLength > maxPayload) {
        throw ProtoError::tooLarge(payloadLength);
    }
    auto len = BE::write<4>(payloadLength);
    // Bytes 2 and 3 are always written as zero. decode never reads them.
    return {rawValue(type), flags, 0, 0, len[0], len[1], len[2], len[3]};
}

Bytes Frame::encode(MsgType type, std::uint8_t flags, ByteView payload) {
    auto head = header(type, flags, payload.size());
    Bytes out;
    out.reserve(headerLen + payload.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Frame::encode() const {
    return encode(msgType, flags, payload);
}

Frame Frame::decode(ByteView message) {
    if (message.size() < headerLen) {
        throw ProtoError::shortFrame();
    }
    // Validated first, so an unknown type byte throws badType even if the length is also wrong.
    MsgType type = msgTypeFrom(message[0]);
    std::uint32_t declared = BE::readU32(message, 4);
    // The limit is tested before the size comparison, so an oversized declaration reports tooLarge
    // rather than lengthMismatch.
    if (declared > maxPayload) {
        throw ProtoError::tooLarge(declared);
    }
    // Trailing bytes fail as well as missing ones. A 10-byte message declaring 3 gives 2 != 3.
    if (message.size() - headerLen != declared) {
        throw ProtoError::lengthMismatch();
    }
    return Frame(type, message[1], Bytes(message.begin() + headerLen, message.end()));
}

}  // namespace vazodizovo
