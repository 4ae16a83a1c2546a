#pragma once
#include <optional>
#include <string>

#include "core/protocol/msg_type.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

// Errors of the tunnel's receive and send paths.
class TunnelError : public Error {
  public:
    enum class Case {
        unexpected,
        closed,
        textMessageReceived,
        peerKeyInvalid,
        notEstablished,
        consentPending,
    };

    // `state` is the tunnel state's raw text ("awaitingPeer", ...).
    static TunnelError unexpected(MsgType type, std::string state);
    static TunnelError closed(int code, std::optional<std::string> reason);
    static TunnelError textMessageReceived();
    static TunnelError peerKeyInvalid();
    static TunnelError notEstablished();
    static TunnelError consentPending();

    Case kind() const noexcept { return case_; }
    // unexpected: the message type and the state text.
    MsgType messageType() const noexcept { return type_; }
    const std::string& state() const noexcept { return text_; }
    // closed: the close code and the reason as received.
    int code() const noexcept { return code_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    friend bool operator==(const TunnelError& x, const TunnelError& y) {
        return x.case_ == y.case_ && x.type_ == y.type_ && x.text_ == y.text_ &&
               x.code_ == y.code_ && x.reason_ == y.reason_;
    }

  private:
    TunnelError(Case c, std::string description) : Error(std::move(description)), case_(c) {}
    Case case_;
    MsgType type_ = MsgType::hello;
    std::string text_;
    int code_ = 0;
    std::optional<std::string> reason_;
};

// The relay answered the WebSocket upgrade with another HTTP status. A network failure like any
// other, except that its status tells a relay that is down (5xx) from a lost network.
class UpgradeDeclined : public NetworkError {
  public:
    UpgradeDeclined(std::string description, int status)
        : NetworkError(std::move(description)), status_(status) {}
    int status() const noexcept { return status_; }

  private:
    int status_;
};

}  // namespace vazodizovo
