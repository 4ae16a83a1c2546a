#pragma once
// Application close codes of the relay connection and their WebSocket close-reason texts: the
// whole vocabulary in which the tunnel and the enrolment ceremony say why they close. What an
// ending means to the person is the runtime's (SessionEnding maps itself to these and back).
#include <array>
#include <optional>
#include <string_view>

#include "core/support/error.hpp"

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

// The French technical text of a session that ended with this reason, e.g. "session close par le
// poste client (4002 client_closed)"; the ending of the same name reads the same.
std::string_view technicalText(CloseReason reason) noexcept;

// A close this side chose, as its owner receives it: the tunnel closing on its own account (a
// malformed session code, the words refused) or an owner that closed with a reason and no cause
// of its own. The relay was told the reason's code and text.
class LocalClose : public Error {
  public:
    explicit LocalClose(CloseReason reason);
    CloseReason reason() const noexcept { return reason_; }

  private:
    CloseReason reason_;
};

}  // namespace vazodizovo
