/*
 * Checks the pure rendering of terminal screens. renderTerminalScreen turns a ScreenSnapshot plus
 * a ScreenViewState into lines, numbered choices and a stop label, and printTerminalScreen formats
 * them. The helpers check whole-line matches and the ordered list of choice actions, so a test
 * sees both the wording and the menu order. inPhase starts from granted permissions and an
 * answering capture probe, so each test changes only the field it is about.
 */
#include "app/terminal/terminal_screens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include "core/support/platform_words.hpp"
#include "tests/support/fingerprint_phrase.hpp"

namespace vazodizovo {
namespace {

using ::vazodizovo::testing::fingerprintPhrase;

using A = ScreenAction;
using P = SessionPhase;

// Matches a whole line exactly, not a substring of one.
bool shows(const TerminalScreen& screen, const std::string& line) {
    return std::find(screen.lines.begin(), screen.lines.end(), line) != screen.lines.end();
}

// Keeps choice order, which is the order of the printed numbers; the stop entry is not among the
// choices.
std::vector<A> actions(const TerminalScreen& screen) {
    std::vector<A> out;
    for (const auto& choice : screen.choices) {
        out.push_back(choice.action);
    }
    return out;
}

// Renders with a default view state: no withdrawal being confirmed and no failure shown.
TerminalScreen render(const ScreenSnapshot& v, const ScreenViewState& view = {}) {
    return renderTerminalScreen(v, view);
}

// Base snapshot: both permissions granted and screen capture answering, so no permission or
// relaunch entry appears unless a test changes it.
ScreenSnapshot inPhase(P phase) {
    ScreenSnapshot v;
    v.state.phase = phase;
    v.state.permissions = {true, true};
    v.state.screenCaptureAnswers = true;
    return v;
}

// Whatever the phase, the stop entry is printed on its own line as "0 — label".
TEST(TerminalScreensTest, StopButtonLabelByPhase) {
    struct Case {
        P phase;
        std::string label;
    };
    const Case cases[] = {
        {P::welcome, "Fermer OVANE Vozada"},     {P::starting, "Tout arrêter"},
        {P::waitingForOperator, "Tout arrêter"}, {P::comparingFingerprint, "Tout arrêter"},
        {P::sharing, "TERMINER la séance"},      {P::reconnecting, "Tout arrêter"},
        {P::stopping, "Arrêt en cours…"},        {P::ended, "Fermer OVANE Vozada"},
    };
    for (const auto& c : cases) {
        const auto screen = render(inPhase(c.phase));
        EXPECT_EQ(screen.stopLabel, c.label);
        EXPECT_NE(printTerminalScreen(screen).find("\n0 — " + c.label + "\n"), std::string::npos);
    }
}

// With no operator name set, the unenrolled gate says the name was not given; the words have a
// line of their own and two choices, confirm and refuse.
TEST(TerminalScreensTest, TheConsentGateShowsTheWordsOnALineOfTheirOwn) {
    auto v = inPhase(P::comparingFingerprint);
    v.state.fingerprint = fingerprintPhrase(0xDEADBEEFCAFE);
    const auto screen = render(v);
    EXPECT_TRUE(shows(screen, "soldat · frotter · plomb · marathon"));
    EXPECT_TRUE(shows(screen, "(nom non communiqué)"));
    EXPECT_EQ(actions(screen), (std::vector<A>{A::confirmFingerprint, A::refuseFingerprint}));
    const auto printed = printTerminalScreen(screen);
    EXPECT_NE(printed.find("\n1 — Ce sont bien ces quatre mots"), std::string::npos);
    EXPECT_NE(printed.find("\n2 — Ce ne sont PAS les mêmes"), std::string::npos);

    // An enrolled host never sees words or the relay's claim.
    v.state.enrolledTenant = "ACME";
    const auto enrolled = render(v);
    EXPECT_TRUE(shows(enrolled, "Votre accord est demandé"));
    EXPECT_FALSE(shows(enrolled, "soldat · frotter · plomb · marathon"));
    EXPECT_FALSE(shows(enrolled, "Ce que le service nous annonce"));
    EXPECT_EQ(actions(enrolled), (std::vector<A>{A::confirmFingerprint, A::refuseFingerprint}));
}

// There is no red button in a terminal: the stop is typed.
TEST(TerminalScreensTest, TheStopIsTypedNotClicked) {
    // Each of the eight phases, with a forced session, must avoid wording about a red button or a
    // single click.
    for (auto phase : {P::welcome, P::starting, P::waitingForOperator, P::comparingFingerprint,
                       P::sharing, P::reconnecting, P::stopping, P::ended}) {
        auto v = inPhase(phase);
        v.state.forcedSession = ForcedSession{"Atelier Martin", std::nullopt};
        for (const auto& line : render(v).lines) {
            EXPECT_EQ(line.find("bouton rouge"), std::string::npos) << line;
            EXPECT_EQ(line.find("seul clic"), std::string::npos) << line;
        }
    }
    // Nor of a button anywhere, whatever the permissions say.
    for (bool granted : {true, false}) {
        // With permissions both granted and both refused, no welcome line mentions a button.
        auto v = inPhase(P::welcome);
        v.state.permissions = {granted, granted};
        for (const auto& line : render(v).lines) {
            EXPECT_EQ(line.find("bouton"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(shows(render(inPhase(P::sharing)),
                      "Votre interlocuteur voit votre écran en direct. Vous gardez la main : "
                      "tapez 0 puis Entrée, et tout s'arrête immédiatement."));
    auto forced = inPhase(P::sharing);
    forced.state.forcedSession = ForcedSession{"Atelier Martin", std::nullopt};
    EXPECT_TRUE(shows(render(forced),
                      "Vous pouvez y mettre fin immédiatement : tapez 0 puis Entrée, et tout "
                      "s'arrête."));
}

// Missing accessibility and active secure input each add a warning line; the only action offered
// is granting accessibility.
TEST(TerminalScreensTest, BannersComeFirstAndOfferTheirAction) {
    auto v = inPhase(P::sharing);
    v.state.permissions.accessibility = false;
    v.state.secureInputActive = true;
    const auto screen = render(v);
    EXPECT_TRUE(shows(screen, "/!\\ Observation seule"));
    EXPECT_TRUE(shows(screen, "/!\\ Une fenêtre vous demande un mot de passe"));
    EXPECT_EQ(actions(screen), std::vector<A>{A::grantAccessibility});
}

TEST(TerminalScreensTest, CodeScreenAndItsCountdown) {
    auto v = inPhase(P::waitingForOperator);
    v.state.code = "123456";
    // Expiry 100 and now 58 leave 100 − 58 = 42 seconds; passing false leaves out the countdown
    // line.
    v.state.codeExpiry = Date{100};
    v.now = Date{58};
    EXPECT_TRUE(shows(render(v), "123456"));
    EXPECT_TRUE(shows(render(v), "Valable encore 42 s."));
    EXPECT_FALSE(shows(renderTerminalScreen(v, {}, false), "Valable encore 42 s."));
    v.now = Date{59};
    // With the countdown left out, renders at now 59 and now 10 compare equal, so the passing of
    // time alone never makes a new screen.
    EXPECT_EQ(renderTerminalScreen(v, {}, false), [&] {
        auto w = v;
        w.now = Date{10};
        return renderTerminalScreen(w, {}, false);
    }()) << "the countdown alone does not make a new screen";
}

TEST(TerminalScreensTest, WelcomeChoicesFollowThePermissionsAndTheEnrolment) {
    auto v = inPhase(P::welcome);
    v.state.permissions = {false, false};
    // Permission grants come before the session request and enrolment; below, an unanswering
    // capture probe puts relaunch first.
    EXPECT_EQ(actions(render(v)), (std::vector<A>{A::grantScreenRecording, A::grantAccessibility,
                                                  A::requestSession, A::startEnrolment}));
    v.state.permissions = {true, true};
    v.state.screenCaptureAnswers = false;
    EXPECT_EQ(actions(render(v)),
              (std::vector<A>{A::relaunch, A::requestSession, A::startEnrolment}));

    v.state.screenCaptureAnswers = true;
    EnrolmentRecord record;
    record.hostName = "Poste 3";
    record.tenantName = "ACME";
    v.enrolmentState = EnrolmentState::enrolled(record);
    // Once enrolled, starting an enrolment gives way to the forced-access setting and a request to
    // withdraw.
    EXPECT_EQ(actions(render(v)),
              (std::vector<A>{A::requestSession, A::setForceAllowed, A::askWithdrawal}));
    ScreenViewState confirmingView;
    confirmingView.settingsView.confirmingWithdrawal = true;
    // While a withdrawal is being confirmed, the withdraw request is replaced by cancel and
    // unenrol.
    const auto confirming = render(v, confirmingView);
    EXPECT_TRUE(shows(confirming, PlatformWords::adapt("Retirer ce Mac de ACME")));
    EXPECT_EQ(actions(confirming), (std::vector<A>{A::requestSession, A::setForceAllowed,
                                                   A::cancelWithdrawal, A::unenrol}));

    // A running enrolment ceremony replaces the enrolled menu's actions with confirm and refuse.
    v.enrolment.step = EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(0x0123456789AB)};
    v.enrolment.operatorName = "Jeanne";
    const auto ceremony = render(v);
    EXPECT_TRUE(shows(ceremony, "abreuver · barrage · espece · associer"));
    EXPECT_TRUE(shows(ceremony, "Votre interlocuteur s'annonce sous le nom : Jeanne"));
    // The ceremony takes the welcome screen's place until it is over.
    EXPECT_EQ(actions(ceremony), (std::vector<A>{A::confirmEnrolment, A::refuseEnrolment}));
}

TEST(TerminalScreensTest, ASettingBeingWrittenShowsAtOnceAndOffersNoOtherChange) {
    auto v = inPhase(P::welcome);
    EnrolmentRecord record;
    record.hostName = "Poste 3";
    record.forceAllowed = false;
    v.enrolmentState = EnrolmentState::enrolled(record);
    // The pending value true is shown as checked while the record still says false, and no change
    // other than a session request is offered.
    v.settingsChange.forceAllowed = true;
    const auto screen = render(v);
    EXPECT_TRUE(shows(screen, "[x] Autoriser un accès sans mon accord, en cas d'urgence"));
    EXPECT_TRUE(shows(screen,
                      "C'est autorisé aujourd'hui. Un technicien de votre entreprise peut ouvrir "
                      "une séance sans attendre votre réponse — un bandeau vous le dira, et ce "
                      "sera inscrit au journal."));
    EXPECT_EQ(actions(screen), std::vector<A>{A::requestSession});

    // With nothing pending and a failure in the view state, the record's false value and the
    // failure text show, and every choice returns.
    ScreenViewState failed;
    failed.settingsView.failure = "Le retrait a échoué : trousseau verrouillé";
    v.settingsChange = {};
    const auto after = render(v, failed);
    EXPECT_TRUE(shows(after, "[ ] Autoriser un accès sans mon accord, en cas d'urgence"));
    EXPECT_TRUE(shows(after, "Le retrait a échoué : trousseau verrouillé"));
    EXPECT_EQ(actions(after),
              (std::vector<A>{A::requestSession, A::setForceAllowed, A::askWithdrawal}));
}

// Ended with no end record: the screen still gives an unknown-cause explanation and offers only a
// new session request.
TEST(TerminalScreensTest, EndedScreenWithoutARecordStillExplains) {
    const auto screen = render(inPhase(P::ended));
    EXPECT_TRUE(shows(screen, "La séance est terminée"));
    EXPECT_TRUE(shows(screen, "  cause non reconnue : fin de séance sans cause renseignée"));
    EXPECT_EQ(actions(screen), std::vector<A>{A::requestSession});
}

}  // namespace
}  // namespace vazodizovo
