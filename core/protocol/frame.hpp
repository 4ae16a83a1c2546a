#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/protocol/msg_type.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

// One WebSocket message: an 8-byte header and a payload.
struct Frame {
    static constexpr std::size_t headerLen = 8;
    static constexpr std::size_t maxPayload = 4194304;
    // What the WebSocket layer must accept in one message.
    static constexpr std::size_t maxMessage = maxPayload + headerLen;

    MsgType msgType = MsgType::ping;
    std::uint8_t flags = 0;
    Bytes payload;

    Frame() = default;
    Frame(MsgType type, std::uint8_t f, Bytes p) : msgType(type), flags(f), payload(std::move(p)) {}

    static constexpr std::size_t sealedLength(std::size_t plainCount) { return plainCount + 24; }

    // Throws ProtoError::tooLarge above maxPayload. Also the associated data of sealed payloads.
    static std::array<std::uint8_t, headerLen> header(MsgType type, std::uint8_t flags,
                                                      std::size_t payloadLength);

    Bytes encode() const;
    // Header then payload in one buffer of the final size.
    static Bytes encode(MsgType type, std::uint8_t flags, ByteView payload);
    static Frame decode(ByteView message);

    friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace vazodizovo
