#pragma once
// Application close codes of the relay connection and their WebSocket close-reason texts.
#include <array>
#include <optional>
#include <string_view>

namespace vazodizovo {

enum class CloseReason {
    operatorClosed,
    clientClosed,
    protocolError,
    fingerprintRejected,
    hostIdentityRejected,
    sessionExpired,
    relayUnavailable,
};

inline constexpr std::array<CloseReason, 7> kAllCloseReasons = {
    CloseReason::operatorClosed,       CloseReason::clientClosed,
    CloseReason::protocolError,        CloseReason::fingerprintRejected,
    CloseReason::hostIdentityRejected, CloseReason::sessionExpired,
    CloseReason::relayUnavailable};

// The close-reason text on the wire, e.g. "client_closed".
std::string_view rawValue(CloseReason reason) noexcept;

// The WebSocket close code that goes with the reason (4001 ... 4503).
int closeCode(CloseReason reason) noexcept;

// Exactly one of the seven texts, compared byte for byte; anything else gives no value.
std::optional<CloseReason> closeReasonFrom(std::string_view raw) noexcept;

// The reason whose close code this is, if any.
std::optional<CloseReason> closeReasonFromCode(int code) noexcept;

}  // namespace vazodizovo
