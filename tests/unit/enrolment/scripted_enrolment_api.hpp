/*
 * Test double for the enrolment API. complete and withdraw append their argument to a
 * mutex-guarded log, then call the script's callback after the lock is released, so a callback may
 * read completions() or withdrawals() without deadlocking. Those accessors return copies taken
 * under the same lock.
 */
#pragma once
// An EnrolmentAPI whose answers the test scripts; it records every request.
#include <functional>
#include <mutex>
#include <vector>

#include "core/identity/enrolment_api.hpp"

namespace vazodizovo::testing {

class ScriptedEnrolmentAPI final : public EnrolmentAPI {
  public:
    std::function<EnrolmentAcceptance(const EnrolmentCompletion&)> onComplete;
    std::function<void(const EnrolmentWithdrawal&)> onWithdraw;

    EnrolmentAcceptance complete(const EnrolmentCompletion& completion) override {
        {
            std::lock_guard lock(mutex_);
            completions_.push_back(completion);
        }
        // onComplete is not checked like onWithdraw: if it is empty, std::function throws
        // bad_function_call after the request has already been recorded.
        return onComplete(completion);
    }
    void withdraw(const EnrolmentWithdrawal& withdrawal) override {
        {
            std::lock_guard lock(mutex_);
            withdrawals_.push_back(withdrawal);
        }
        if (onWithdraw) {
            onWithdraw(withdrawal);
        }
    }
    std::vector<EnrolmentCompletion> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::vector<EnrolmentWithdrawal> withdrawals() const {
        std::lock_guard lock(mutex_);
        return withdrawals_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<EnrolmentCompletion> completions_;
    std::vector<EnrolmentWithdrawal> withdrawals_;
};

}  // namespace vazodizovo::testing
