#pragma once
// Shared by the files that build the screens: the inputs of one screen, the block builders, and
// one entry per group of screens (welcome, enrolment, session, the frame around them).
#include <optional>
#include <string>
#include <vector>

#include "app/coordinator/screen_model.hpp"

namespace vazodizovo::screens {

using Kind = Block::Kind;

// The published values and the front end's own state, as one argument.
struct ScreenInputs {
    const SessionState& state;
    Date now;
    const EnrolmentProgress& enrolment;
    const EnrolmentState& enrolmentState;
    const KeychainMode& keychainMode;
    const EnrolmentSettingsChange& settingsChange;
    bool permissionsSettled;
    const ScreenViewState& view;
    PlatformWords::Platform platform;

    bool enrolledMac() const { return enrolmentState.isEnrolled(); }
};

// Block builders.
Block make(Kind kind, std::string title, std::vector<std::string> lines = {});
Block text(std::string line);
Block title(std::string line);
Block heading(std::string line);
Block caption(std::string line);
Block emphasis(std::string line);
Block headline(std::string icon, std::string line, Tone tone);
Block panel(std::string icon, std::string heading, std::vector<std::string> lines, Tone tone);
Block button(std::string label, ScreenAction action, std::string icon = {},
             Tone tone = Tone::plain);
Block choice(std::string icon, std::string label, std::string detail, Tone tone,
             ScreenAction action);
Block checkBox(std::string label, bool checked, std::vector<std::string> lines,
               ScreenAction action);
Block textField(std::string label, std::string placeholder, std::string value, ScreenAction action);
Block disclosure(std::string heading, std::vector<std::string> lines, bool open,
                 ScreenAction action);
// The four words of a session or an enrolment, each on its own.
Block fingerprintPanel(const std::string& fingerprint);
// The keychain's notice and its details for support, when the mode has something to say.
void keychainPanel(const ScreenInputs& in, std::vector<Block>& out);

// Welcome (screen_welcome.cpp): the permissions, the session request and the enrolment
// section; the enrolment's own screens replace it while one runs.
void welcome(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned);

// Enrolment (screen_enrolment.cpp).
bool ceremonyShown(const ScreenInputs& in);
void ceremony(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned);
void entryForm(const ScreenInputs& in, std::vector<Block>& out);
void enrolmentSettings(const ScreenInputs& in, const EnrolmentRecord& record,
                       std::vector<Block>& out);

// Session (screen_session.cpp): from the request to the end.
void starting(std::vector<Block>& out);
void sessionCode(const ScreenInputs& in, std::vector<Block>& out);
void enrolledWaiting(std::vector<Block>& out);
void consentGate(const ScreenInputs& in, std::vector<Block>& out, std::vector<Block>& pinned);
void sharing(const ScreenInputs& in, std::vector<Block>& out);
void reconnecting(const ScreenInputs& in, std::vector<Block>& out);
void stopping(std::vector<Block>& out);
void ended(const ScreenInputs& in, std::vector<Block>& out);
std::optional<Block> refusedForcedPanel(const SessionState& s);

// The frame around every screen (screen_frame.cpp): banners of a live session.
std::vector<BannerModel> banners(const ScreenInputs& in);

}  // namespace vazodizovo::screens
