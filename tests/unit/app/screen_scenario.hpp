#pragma once
// Representative published values for the screens.
#include "app/coordinator/screen_model.hpp"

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

}  // namespace vazodizovo::testing::screens
