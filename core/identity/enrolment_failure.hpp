#pragma once
// Every way an enrolment can fail, with the sentence shown to the person and the technical line
// kept for support.
#include <string>

#include "core/support/error.hpp"

namespace vazodizovo {

class EnrolmentFailure : public Error, public ClientReadableError {
  public:
    enum class Case {
        sessionLost,
        rejected,
        transport,
        unreadable,
        pinnedButNotStored,
        refused,
        alreadyEnrolledElsewhere,
        rateLimited,
        unavailable,
    };

    // The ceremony's connection ended (or never paired); the tunnel's close cause, if any.
    static EnrolmentFailure sessionLost(ErrorPtr error = nullptr);
    // 400: the service's own words.
    static EnrolmentFailure rejected(std::string detail);
    static EnrolmentFailure transport(ErrorPtr error);
    // What was out of contract.
    static EnrolmentFailure unreadable(std::string detail);
    // The service accepted the key but it could not be stored here; `withdrawn` tells whether
    // the service's side was undone.
    static EnrolmentFailure pinnedButNotStored(std::string hostID, ErrorPtr storeError,
                                               bool withdrawn, ErrorPtr withdrawalError = nullptr);
    static EnrolmentFailure refused();
    static EnrolmentFailure alreadyEnrolledElsewhere();
    static EnrolmentFailure rateLimited();
    static EnrolmentFailure unavailable();

    Case kind() const noexcept { return case_; }
    // rejected and unreadable: the detail; pinnedButNotStored: the host id.
    const std::string& detail() const noexcept { return detail_; }
    // sessionLost and transport: their error; pinnedButNotStored: the store error.
    const ErrorPtr& error() const noexcept { return error_; }
    bool withdrawn() const noexcept { return withdrawn_; }
    const ErrorPtr& withdrawalError() const noexcept { return withdrawalError_; }

    using ClientReadableError::clientMessage;
    // The same wording for an enrolled and an anonymous host.
    std::string clientMessage(bool enrolled) const override;
    std::string technicalDetail() const override { return description(); }

  private:
    EnrolmentFailure(Case c, std::string detail, ErrorPtr error, bool withdrawn,
                     ErrorPtr withdrawalError);
    Case case_;
    std::string detail_;
    ErrorPtr error_;
    bool withdrawn_ = false;
    ErrorPtr withdrawalError_;
};

}  // namespace vazodizovo
