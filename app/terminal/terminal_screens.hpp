#pragma once
// The screens as text: what the window would show for the coordinator's published values, as
// French lines and the numbered choices of the current screen (from 1, in on-screen order; the
// stop button is always 0).
#include <string>
#include <vector>

#include "app/coordinator/enrolment_progress.hpp"
#include "app/coordinator/session_state.hpp"
#include "core/identity/enrolment_record.hpp"
#include "core/identity/keychain_policy.hpp"

namespace vazodizovo {

enum class TerminalAction {
    stopButton,
    requestSession,
    confirm,
    refuse,
    grantScreenRecording,
    grantAccessibility,
    relaunch,
    beginEnrolment,
    confirmEnrolment,
    refuseEnrolment,
    cancelEnrolment,
    dismissEnrolment,
    toggleForceAllowed,
    askWithdrawal,
    cancelWithdrawal,
    withdraw,
};

struct TerminalChoice {
    std::string label;
    TerminalAction action;
    bool operator==(const TerminalChoice&) const = default;
};

struct TerminalView {
    SessionState state;
    Date now;
    EnrolmentProgress enrolment;
    EnrolmentState enrolmentState = EnrolmentState::notEnrolled();
    KeychainMode keychainMode = KeychainMode::dataProtection();
    // Settings of an enrolled Mac.
    bool confirmsWithdrawal = false;
    std::string settingsFailure;
};

struct TerminalScreen {
    std::vector<std::string> lines;
    std::vector<TerminalChoice> choices;  // numbered from 1
    std::string stopLabel;                // choice 0
    bool operator==(const TerminalScreen&) const = default;
};

// `withCountdown` false leaves out the code's validity line, which changes every second.
TerminalScreen renderTerminalScreen(const TerminalView& view, bool withCountdown = true);

// The screen as printed: lines, then "1 — label" for each choice and "0 — " the stop label.
std::string printTerminalScreen(const TerminalScreen& screen);

// The restoration line of the ended screen; empty when nothing was restored.
std::string restorationLine(int releasedKeys, bool clipboardRestored);

}  // namespace vazodizovo
