#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vazodizovo {

// Wire codes of every message; any other byte is not a message type.
enum class MsgType : std::uint8_t {
    hello = 0x01,
    session = 0x02,
    peer = 0x03,
    mediaConfig = 0x10,
    video = 0x11,
    pointer = 0x20,
    key = 0x21,
    clipboard = 0x22,
    hostIdentity = 0x23,
    reqKeyframe = 0x30,
    setDisplay = 0x31,
    setQuality = 0x32,
    stats = 0x40,
    ping = 0x4F,
};

inline constexpr std::array<MsgType, 14> kAllMsgTypes = {
    MsgType::hello,        MsgType::session,     MsgType::peer,       MsgType::mediaConfig,
    MsgType::video,        MsgType::pointer,     MsgType::key,        MsgType::clipboard,
    MsgType::hostIdentity, MsgType::reqKeyframe, MsgType::setDisplay, MsgType::setQuality,
    MsgType::stats,        MsgType::ping};

constexpr std::uint8_t rawValue(MsgType t) {
    return static_cast<std::uint8_t>(t);
}

// The ten types from mediaConfig to stats always carry a sealed payload.
constexpr bool isEncrypted(MsgType t) {
    auto v = rawValue(t);
    return v >= 0x10 && v <= 0x40;
}

constexpr std::optional<MsgType> msgTypeFromRaw(std::uint8_t byte) {
    for (auto t : kAllMsgTypes) {
        if (rawValue(t) == byte) {
            return t;
        }
    }
    return std::nullopt;
}

// The type's case name ("mediaConfig", "reqKeyframe", …), as logs and reports print it.
constexpr std::string_view msgTypeName(MsgType t) {
    switch (t) {
        case MsgType::hello:
            return "hello";
        case MsgType::session:
            return "session";
        case MsgType::peer:
            return "peer";
        case MsgType::mediaConfig:
            return "mediaConfig";
        case MsgType::video:
            return "video";
        case MsgType::pointer:
            return "pointer";
        case MsgType::key:
            return "key";
        case MsgType::clipboard:
            return "clipboard";
        case MsgType::hostIdentity:
            return "hostIdentity";
        case MsgType::reqKeyframe:
            return "reqKeyframe";
        case MsgType::setDisplay:
            return "setDisplay";
        case MsgType::setQuality:
            return "setQuality";
        case MsgType::stats:
            return "stats";
        case MsgType::ping:
            return "ping";
    }
    return "inconnu";
}

// Throws ProtoError::badType for a byte outside the table.
MsgType msgTypeFrom(std::uint8_t byte);

}  // namespace vazodizovo
