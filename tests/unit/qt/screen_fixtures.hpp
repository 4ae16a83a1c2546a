#pragma once
// Representative published values for the screens, and a recorder of what the buttons reach.
#include <optional>
#include <string>
#include <vector>

#include "app/coordinator/screen_model.hpp"
#include "app/qt/window_view.hpp"

namespace vazodizovo::testing::screens {

struct Scenario {
    ScreenSnapshot snapshot;
    ScreenViewState view;

    Scenario() {
        snapshot.state.permissions = {true, false};
        snapshot.state.screenCaptureAnswers = true;
        snapshot.now = Date{800000000};
    }

    void enrol(bool forceAllowed) {
        EnrolmentRecord record;
        record.hostID = "8c1f3a0e-5d4b-4f6a-9e2d-1b7c3a9f0e21";
        record.tenantName = "Boulangerie Dupain";
        record.hostName = "Poste de Léa";
        record.forceAllowed = forceAllowed;
        record.pubkey = "A";
        snapshot.enrolmentState = EnrolmentState::enrolled(record);
    }

    // The texts as a Mac shows them (the product's own); a Linux build's words are checked
    // where they differ.
    PlatformWords::Platform platform = PlatformWords::Platform::macOS;
    ScreenModel model() const { return buildScreen(snapshot, view, platform); }
};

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
    std::optional<std::string> failure;
};

}  // namespace vazodizovo::testing::screens
