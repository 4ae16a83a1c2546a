#pragma once
// Why a session ended: one classification of every cause (an error, a relay close code and
// reason, or nothing at all), with the French texts shown to the person and to support.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/error.hpp"
#include "core/tunnel/close_reason.hpp"

namespace vazodizovo {

class SessionEnding : public Error, public ClientReadableError {
  public:
    enum class Case {
        securityRefused,
        unknown,
        normal,
        expired,
        closedByOperator,
        closedByClient,
        protocolMismatch,
        relayUnavailable,
        fingerprintRejected,
        hostIdentityRejected,
        consentTimedOut,
        networkLost,
    };

    static SessionEnding securityRefused(std::string detail);
    static SessionEnding unknown(std::string detail);
    static SessionEnding normal() { return SessionEnding(Case::normal); }
    static SessionEnding expired() { return SessionEnding(Case::expired); }
    static SessionEnding closedByOperator() { return SessionEnding(Case::closedByOperator); }
    static SessionEnding closedByClient() { return SessionEnding(Case::closedByClient); }
    static SessionEnding protocolMismatch() { return SessionEnding(Case::protocolMismatch); }
    static SessionEnding relayUnavailable() { return SessionEnding(Case::relayUnavailable); }
    static SessionEnding fingerprintRejected() { return SessionEnding(Case::fingerprintRejected); }
    static SessionEnding hostIdentityRejected() {
        return SessionEnding(Case::hostIdentityRejected);
    }
    static SessionEnding consentTimedOut() { return SessionEnding(Case::consentTimedOut); }
    static SessionEnding networkLost() { return SessionEnding(Case::networkLost); }

    // Classifies any error; a null pointer (no error) is a normal end.
    static SessionEnding from(const std::exception_ptr& error);
    static SessionEnding from(CloseReason reason);
    // A close received from the relay: the reason text first, then the code.
    static SessionEnding from(int closeCode, std::optional<std::string_view> reason);

    Case kind() const noexcept { return case_; }
    // The payload of securityRefused and unknown; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }

    using ClientReadableError::clientMessage;
    std::string clientMessage(bool enrolled) const override;
    std::string technicalDetail() const override;
    // The close reason this ending sends on the wire, if any.
    std::optional<CloseReason> wireReason() const noexcept;

    friend bool operator==(const SessionEnding& x, const SessionEnding& y) {
        return x.case_ == y.case_ && x.detail_ == y.detail_;
    }

  private:
    explicit SessionEnding(Case c, std::string detail = {});
    Case case_;
    std::string detail_;
};

}  // namespace vazodizovo
