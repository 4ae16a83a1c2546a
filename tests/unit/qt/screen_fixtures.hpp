/*
 * Records the requests the window makes of its actions instead of carrying them out, keeping them
 * in public vectors and a counter that tests read after clicking. The two requests that take a
 * completion callback answer it at once, inside the call.
 */
#pragma once
// A recorder of what the window's buttons reach, beside the screens' scenarios.
#include <optional>
#include <string>
#include <vector>

#include "app/qt/window_view.hpp"
#include "tests/unit/app/screen_scenario.hpp"

namespace vazodizovo::testing::screens {

class RecordingActions : public ScreenActions {
  public:
    struct Enrolment {
        std::string code;
        std::string hostName;
        bool forceAllowed = false;
    };

    void perform(ScreenAction action) override { performed.push_back(action); }
    void startEnrolment(const std::string& code, const std::string& hostName,
                        bool forceAllowed) override {
        enrolments.push_back({code, hostName, forceAllowed});
    }
    void setForceAllowed(bool allowed, Done done) override {
        forceChanges.push_back(allowed);
        done(failure);
    }
    void unenrol(Done done) override {
        ++withdrawals;
        done(failure);
    }

    std::vector<ScreenAction> performed;
    std::vector<Enrolment> enrolments;
    std::vector<bool> forceChanges;
    int withdrawals = 0;
    // Read at each call and passed as is to every Done callback, so a test sets it before the
    // click to script an error and resets it for the next attempt.
    std::optional<std::string> failure;
};

}  // namespace vazodizovo::testing::screens
