#pragma once
// The service's enrolment endpoints as the ceremony sees them.
#include "core/identity/enrolment_records.hpp"

namespace vazodizovo {

// Both calls block until the service has answered (or failed): call them from a thread that may
// wait, never from an asio strand or pool thread. Failures are EnrolmentFailure.
class EnrolmentAPI {
  public:
    virtual ~EnrolmentAPI() = default;
    virtual EnrolmentAcceptance complete(const EnrolmentCompletion& completion) = 0;
    virtual void withdraw(const EnrolmentWithdrawal& withdrawal) = 0;
};

}  // namespace vazodizovo
