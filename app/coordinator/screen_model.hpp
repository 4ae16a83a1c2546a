#pragma once
// What the person is shown, computed from the coordinator's published values alone: one plain
// description per screen (texts in order, which buttons, which panels), free of any toolkit.
// The window draws it with widgets and the terminal prints it, so both say the same thing and
// the wording can be checked without drawing anything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/coordinator/enrolment_progress.hpp"
#include "app/coordinator/session_state.hpp"
#include "core/identity/enrolment_record.hpp"
#include "core/identity/keychain_policy.hpp"
#include "core/support/platform_words.hpp"

namespace vazodizovo {

class SessionCoordinator;

inline constexpr std::string_view kAppName = "OVANE Vozada";
inline constexpr std::string_view kAppCaption = "Vaviriance à distance — OVANE Sarl";

// What a button, check box or field does when used.
enum class ScreenAction {
    none,
    quit,
    stop,
    requestSession,
    confirmFingerprint,
    refuseFingerprint,
    grantScreenRecording,
    grantAccessibility,
    relaunch,
    toggleEnrolmentSection,
    editEnrolmentCode,
    editHostName,
    toggleEntryForceAllowed,
    startEnrolment,
    confirmEnrolment,
    refuseEnrolment,
    cancelEnrolment,
    finishEnrolment,
    setForceAllowed,
    askWithdrawal,
    cancelWithdrawal,
    unenrol,
    toggleSupportDetails,
};

enum class Tone { plain, info, warning, danger, success };

enum class DotColour { green, orange, red, grey };

struct Block {
    enum class Kind {
        title,       // screen title
        heading,     // section heading
        text,        // paragraph
        emphasis,    // paragraph that must not be missed
        caption,     // small print
        headline,    // icon and a strong line
        code,        // the session code, in large digits
        countdown,   // how long the code stays valid (changes every second)
        words,       // the four words, large and spaced
        panel,       // framed box: icon, title, lines
        steps,       // numbered lines
        permission,  // permission row
        choice,      // large choice button with a detail line
        button,      // ordinary button
        checkBox,    // check box with its explanation lines
        textField,   // labelled one-line field
        disclosure,  // folded section: title, then lines when open
        separator,   // a thin line between sections
    };

    Kind kind = Kind::text;
    std::string icon;  // symbol name
    std::string title;
    std::vector<std::string> lines;
    Tone tone = Tone::plain;
    ScreenAction action = ScreenAction::none;
    bool enabled = true;
    bool checked = false;  // check box state, permission granted, disclosure unfolded
    std::string buttonLabel;
    std::string help;
    std::string placeholder;
    std::string value;  // current text of a field

    friend bool operator==(const Block&, const Block&) = default;
};

struct BannerModel {
    std::string icon;
    Tone tone = Tone::info;
    std::string title;
    std::string message;
    std::string actionLabel;
    ScreenAction action = ScreenAction::none;

    friend bool operator==(const BannerModel&, const BannerModel&) = default;
};

struct StopButtonModel {
    std::string label;
    std::string caption;
    std::string help;
    ScreenAction action = ScreenAction::quit;
    bool enabled = true;
    bool red = false;

    friend bool operator==(const StopButtonModel&, const StopButtonModel&) = default;
};

struct ScreenModel {
    std::string pillText;
    DotColour dot = DotColour::green;
    std::vector<BannerModel> banners;
    std::vector<Block> body;
    // Choices kept in view above the stop button, however long the screen.
    std::vector<Block> pinned;
    StopButtonModel stop;

    friend bool operator==(const ScreenModel&, const ScreenModel&) = default;
    // Every text of the screen in reading order, for checks and for the terminal-like dump.
    std::vector<std::string> texts() const;
};

// The front end's own state of the enrolment section (what the person is typing, what is
// unfolded).
struct EnrolmentEntry {
    bool expanded = false;
    std::string code;
    std::string hostName = PlatformWords::adapt("Mon Mac");
    bool forceAllowed = false;

    friend bool operator==(const EnrolmentEntry&, const EnrolmentEntry&) = default;
};

struct EnrolmentSettingsView {
    bool confirmingWithdrawal = false;
    std::optional<std::string> failure;

    friend bool operator==(const EnrolmentSettingsView&, const EnrolmentSettingsView&) = default;
};

struct ScreenViewState {
    EnrolmentEntry entry;
    EnrolmentSettingsView settingsView;
    bool supportDetailsOpen = false;
};

// The coordinator's published values the screens are drawn from.
struct ScreenSnapshot {
    SessionState state;
    Date now;
    EnrolmentProgress enrolment;
    EnrolmentState enrolmentState = EnrolmentState::notEnrolled();
    KeychainMode keychainMode = KeychainMode::dataProtection();
    EnrolmentSettingsChange settingsChange;
    // False until the permissions' answers are final (SessionCoordinator::permissionsSettled).
    bool permissionsSettled = true;
};

ScreenSnapshot snapshotOf(const SessionCoordinator& coordinator);

// Every text in the platform's words (PlatformWords): a Mac's as written on macOS.
ScreenModel buildScreen(const ScreenSnapshot& published, const ScreenViewState& view,
                        PlatformWords::Platform platform = PlatformWords::kBuild);

namespace StatusPill {
std::string_view text(SessionPhase phase);
DotColour dot(SessionPhase phase, bool shared);
// "vert", "orange", "rouge", "gris".
std::string_view colourName(DotColour dot);
}  // namespace StatusPill

namespace StopButton {
std::string_view label(SessionPhase phase);
std::string_view caption(SessionPhase phase);
bool isEnabled(SessionPhase phase);
bool stopsSession(SessionPhase phase);
inline constexpr std::string_view help =
    "Arrête immédiatement la séance. Personne ne voit plus votre écran.";
}  // namespace StopButton

namespace PreflightSteps {
std::vector<std::string> lines(bool enrolled);
}

// "Votre poste a été remis comme il était : …", or nothing when nothing was restored.
std::optional<std::string> restorationSentence(int releasedKeys, bool clipboardRestored);

struct KeychainNotice {
    std::string title;
    std::string clientMessage;
    std::vector<std::string> technicalLines;
};
// None when the mode has nothing to explain. The texts are a Mac's on macOS; elsewhere they
// name the store this system really uses.
std::optional<KeychainNotice> keychainNotice(
    const KeychainMode& mode, bool enrolled,
    PlatformWords::Platform platform = PlatformWords::kBuild);

}  // namespace vazodizovo
