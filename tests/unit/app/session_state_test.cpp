/*
 * Unit tests that feed SessionState one input at a time through apply at a fixed clock, then check
 * the resulting phase, the fields kept or cleared, the ending record and the diagnostics log. The
 * helpers below build a state in a given phase, apply one input at kNow, and wrap runtime events
 * in inputs::Runtime, so each check reads as a single call. Many tests loop over kAllPhases to pin
 * down exactly which phases an input moves and which it leaves alone. The last tests cover the
 * derived queries and the wording of the code's remaining validity.
 */
#include "app/coordinator/session_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/runtime/session_ending.hpp"
#include "tests/support/fingerprint_phrase.hpp"

namespace vazodizovo {
namespace {

using ::vazodizovo::testing::fingerprintPhrase;

using P = SessionPhase;

// Fixed clock passed to every apply, so times derived from it are exact: a code valid 300 s
// expires at 1000 + 300 = 1300.
const Date kNow{1000.0};

// LinkLost and SessionEnded events carry their cause as a shared pointer to a const SessionEnding;
// this builds one from a value.
SessionCause cause(SessionEnding ending) {
    return std::make_shared<const SessionEnding>(std::move(ending));
}

// Starts from a default state and sets only the phase, so any other field seen after an input was
// set by that input.
SessionState inPhase(P phase) {
    SessionState s;
    s.phase = phase;
    return s;
}

// Takes the state by value and returns the copy, so a caller's state stays unchanged and can be
// compared with the result.
SessionState applied(SessionState s, const SessionInput& input) {
    s.apply(input, kNow);
    return s;
}

// Runtime events reach apply only inside inputs::Runtime; this wraps one so tests can pass the
// event directly.
SessionState withEvent(SessionState s, SessionEvent event) {
    return applied(std::move(s), inputs::Runtime{std::move(event)});
}

// The eight phases the per-phase loops walk through; a phase left out here would go unchecked by
// those loops.
constexpr P kAllPhases[] = {
    P::welcome, P::starting,     P::waitingForOperator, P::comparingFingerprint,
    P::sharing, P::reconnecting, P::stopping,           P::ended};

TEST(SessionStateTest, PhasesAreNamedByTheirCase) {
    EXPECT_EQ(rawValue(P::welcome), "welcome");
    EXPECT_EQ(rawValue(P::waitingForOperator), "waitingForOperator");
    EXPECT_EQ(rawValue(P::comparingFingerprint), "comparingFingerprint");
    EXPECT_EQ(rawValue(P::ended), "ended");
}

// Compared with a default state, only phase (now starting), permissions, screenCaptureAnswers and
// secureInputActive survive; code, tenant, fingerprint, ending, log, capture flag and
// operatorBlockedByAccessibility are all reset.
TEST(SessionStateTest, SessionRequestedResetsAllButPermissionsAndProbes) {
    SessionState s = inPhase(P::ended);
    s.code = "123456";
    s.codeExpiry = Date{5};
    s.enrolledTenant = "ACME";
    s.fingerprint = fingerprintPhrase(0x0123456789AB);
    s.permissions = {true, true};
    s.screenCaptureAnswers = true;
    s.secureInputActive = true;
    s.operatorBlockedByAccessibility = true;
    s.ended = SessionEnded{"m", "d", true, 2, true, false};
    s.diagnostics = {"ancienne ligne"};
    s.captureRunning = true;

    const auto next = applied(s, inputs::SessionRequested{});
    SessionState expected;
    expected.phase = P::starting;
    expected.permissions = {true, true};
    expected.screenCaptureAnswers = true;
    expected.secureInputActive = true;
    EXPECT_EQ(next, expected);
}

// Both idle phases, welcome and ended, are left as they are; every other phase, stopping and
// reconnecting included, becomes stopping.
TEST(SessionStateTest, StopRequestedStopsOnlyALiveSession) {
    for (auto phase : kAllPhases) {
        const auto next = applied(inPhase(phase), inputs::StopRequested{});
        const bool idle = phase == P::welcome || phase == P::ended;
        EXPECT_EQ(next.phase, idle ? phase : P::stopping) << rawValue(phase);
    }
}

// The fingerprint words are stored in every phase, even ended, but only a phase other than ended
// moves to comparingFingerprint.
TEST(SessionStateTest, ConsentRequestedShowsTheWordsUnlessEnded) {
    for (auto phase : kAllPhases) {
        const auto next =
            applied(inPhase(phase), inputs::ConsentRequested{fingerprintPhrase(0xDEADBEEFCAFE)});
        EXPECT_EQ(next.fingerprint, fingerprintPhrase(0xDEADBEEFCAFE));
        EXPECT_EQ(next.phase, phase == P::ended ? P::ended : P::comparingFingerprint);
    }
}

// Two kinds of error give the network wording (NetworkError and a system_error for a refused
// connection); Error and a plain runtime_error give the generic wording.
TEST(SessionStateTest, StartFailedEndsWithTheMessageForItsKindOfError) {
    struct Case {
        ErrorPtr error;
        std::string messageStart;
        std::string description;
    };
    const Case cases[] = {
        {std::make_exception_ptr(NetworkError("connexion refusée")),
         "Nous n'arrivons pas à joindre notre service d'assistance.", "connexion refusée"},
        {std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::connection_refused))),
         "Nous n'arrivons pas à joindre notre service d'assistance.", ""},
        {std::make_exception_ptr(Error("pas d'écran")), "La séance n'a pas pu démarrer.",
         "pas d'écran"},
        {std::make_exception_ptr(std::runtime_error("autre")), "La séance n'a pas pu démarrer.",
         "autre"},
    };
    for (const auto& c : cases) {
        const auto next = applied(inPhase(P::starting), inputs::StartFailed{c.error});
        const auto description = describeError(c.error);
        // An empty expected description means the text comes from the standard library's
        // system_error, whose wording varies, so only the other fields are compared.
        if (!c.description.empty()) {
            EXPECT_EQ(description, c.description);
        }
        EXPECT_EQ(next.phase, P::ended);
        ASSERT_TRUE(next.ended);
        // rfind with position 0 returns 0 only when the message starts with the expected prefix,
        // so this is a prefix check.
        EXPECT_EQ(next.ended->message.rfind(c.messageStart, 0), 0u) << next.ended->message;
        EXPECT_EQ(next.ended->technicalDetail, "ouverture du tunnel impossible : " + description);
        EXPECT_TRUE(next.ended->failed);
        EXPECT_EQ(next.ended->releasedKeys, 0);
        EXPECT_FALSE(next.ended->clipboardRestored);
        EXPECT_FALSE(next.ended->answeredTooLate);
        EXPECT_EQ(next.diagnostics,
                  std::vector<std::string>{"démarrage impossible : " + description});
    }
    // Pins the complete wording of both messages, not just the openings checked in the loop.
    EXPECT_EQ(StartFailure::clientMessage(std::make_exception_ptr(NetworkError("x"))),
              "Nous n'arrivons pas à joindre notre service d'assistance. Vérifiez que votre Mac "
              "est bien connecté à Internet, puis réessayez. Si cela recommence, rappelez votre "
              "interlocuteur : il vérifiera de son côté.");
    EXPECT_EQ(StartFailure::clientMessage(std::make_exception_ptr(Error("x"))),
              "La séance n'a pas pu démarrer. Réessayez dans un instant ; si cela recommence, "
              "rappelez votre interlocuteur, il vous dira quoi faire.");
}

// Applying a probe copies its permissions and the two flags into the state;
// operatorBlockedByAccessibility is cleared only once the probe's second permission flag is true.
TEST(SessionStateTest, ProbedClearsTheOperatorRefusalOnlyWhenAccessibilityIsGranted) {
    SessionState s = inPhase(P::sharing);
    s.operatorBlockedByAccessibility = true;
    auto denied = applied(s, inputs::Probed{{true, false}, true, true});
    EXPECT_EQ(denied.permissions, (PermissionsSnapshot{true, false}));
    EXPECT_TRUE(denied.screenCaptureAnswers);
    EXPECT_TRUE(denied.secureInputActive);
    EXPECT_TRUE(denied.operatorBlockedByAccessibility);
    // In sharing with that flag still false, the observation-only banner is shown.
    EXPECT_TRUE(denied.showsObservationOnlyBanner());

    auto granted = applied(denied, inputs::Probed{{true, true}, false, false});
    EXPECT_FALSE(granted.operatorBlockedByAccessibility);
    EXPECT_FALSE(granted.screenCaptureAnswers);
    EXPECT_FALSE(granted.secureInputActive);
    EXPECT_FALSE(granted.showsObservationOnlyBanner());
}

// Code and expiry are stored in every phase, with expiry = kNow + 300 = 1300, but only welcome,
// starting and waitingForOperator move to waitingForOperator.
TEST(SessionStateTest, CodeReadyMovesOnlyEarlyPhasesAndLogsACleanIdentifier) {
    for (auto phase : kAllPhases) {
        const auto next =
            withEvent(inPhase(phase), events::SessionCodeReady{"123456", 300, "abc-1"});
        EXPECT_EQ(next.code, "123456");
        EXPECT_EQ(next.codeExpiry, Date{1300.0});
        const bool early =
            phase == P::welcome || phase == P::starting || phase == P::waitingForOperator;
        EXPECT_EQ(next.phase, early ? P::waitingForOperator : phase) << rawValue(phase);
        EXPECT_EQ(next.diagnostics, std::vector<std::string>{"session abc-1, code valable 300 s"});
    }
    const auto dirty =
        withEvent(inPhase(P::starting), events::SessionCodeReady{"1", 5, "a\x1b[31m\u200Eb\n"});
    EXPECT_EQ(dirty.diagnostics.back(), "session a[31mb, code valable 5 s");
    // An identifier made only of a zero-width space and a tab cleans to nothing, so the
    // placeholder text is logged instead.
    const auto empty =
        withEvent(inPhase(P::starting), events::SessionCodeReady{"1", 5, "\u200B\t"});
    EXPECT_EQ(empty.diagnostics.back(), "session (identifiant non communiqué), code valable 5 s");
}

// Waiting as an enrolled host drops any one-time code and its expiry, records host name and
// tenant, and writes no log line.
TEST(SessionStateTest, EnrolledHostWaitingReplacesTheCode) {
    SessionState s = inPhase(P::starting);
    s.code = "123456";
    s.codeExpiry = Date{5};
    const auto next = withEvent(s, events::EnrolledHostWaiting{"Poste 3", "ACME"});
    EXPECT_FALSE(next.code);
    EXPECT_FALSE(next.codeExpiry);
    EXPECT_EQ(next.enrolledHostName, "Poste 3");
    EXPECT_EQ(next.enrolledTenant, "ACME");
    EXPECT_TRUE(next.waitsAsEnrolledHost());
    EXPECT_EQ(next.phase, P::waitingForOperator);
    // Outside the early phases, here sharing, the event leaves the phase unchanged even with an
    // empty host name.
    EXPECT_EQ(withEvent(inPhase(P::sharing), events::EnrolledHostWaiting{{}, "T"}).phase,
              P::sharing);
    EXPECT_TRUE(next.diagnostics.empty());
}

// A forced session jumps from waitingForOperator straight to sharing with no fingerprint step;
// from ended it changes nothing.
TEST(SessionStateTest, ForcedSessionsStartAndAreRefused) {
    auto forced =
        withEvent(inPhase(P::waitingForOperator), events::ForcedSessionStarted{"Jeanne", "panne"});
    EXPECT_EQ(forced.phase, P::sharing);
    EXPECT_EQ(forced.forcedSession, (ForcedSession{"Jeanne", "panne"}));
    EXPECT_TRUE(forced.isForced());
    EXPECT_EQ(forced.relayOperatorName, "Jeanne");
    EXPECT_EQ(forced.diagnostics.back(),
              "séance FORCÉE par « Jeanne » — aucun consentement demandé (§5 bis)");
    EXPECT_EQ(withEvent(inPhase(P::ended), events::ForcedSessionStarted{"J", {}}).phase, P::ended);

    // Capture is marked running first so the loop can show that a refusal turns it off.
    forced.captureRunning = true;
    for (bool enrolled : {true, false}) {
        // A refusal keeps the phase at sharing, drops the forced session and records who asked;
        // the log's ending depends only on the enrolled flag.
        const auto refused =
            withEvent(forced, events::ForcedSessionRefused{"Paul", std::nullopt, enrolled});
        EXPECT_EQ(refused.phase, P::sharing);
        EXPECT_FALSE(refused.forcedSession);
        EXPECT_FALSE(refused.captureRunning);
        EXPECT_EQ(refused.relayOperatorName, "Paul");
        EXPECT_EQ(refused.refusedForcedSession,
                  (RefusedForcedSession{"Paul", std::nullopt, enrolled}));
        EXPECT_EQ(
            refused.diagnostics.back(),
            std::string("forçage REFUSÉ : « Paul » a annoncé une séance forcée que ce "
                        "poste ") +
                (enrolled ? "n'autorise pas" : "ne peut pas autoriser — il n'est pas enrôlé"));
    }
}

// Losing the link moves sharing to reconnecting and clears fingerprint, operator name, forced
// session, code, expiry and capture flag.
TEST(SessionStateTest, LinkLostAndRestored) {
    SessionState s = inPhase(P::sharing);
    s.fingerprint = "w";
    s.relayOperatorName = "op";
    s.forcedSession = ForcedSession{"op", {}};
    s.code = "1";
    s.codeExpiry = Date{1};
    s.captureRunning = true;
    const auto lost = withEvent(s, events::LinkLost{cause(SessionEnding::networkLost()), 2.5, 3});
    EXPECT_EQ(lost.phase, P::reconnecting);
    EXPECT_FALSE(lost.fingerprint || lost.relayOperatorName || lost.forcedSession || lost.code ||
                 lost.codeExpiry || lost.captureRunning);
    // linkLoss keeps the ending's client message and both numbers from the event; the second
    // number appears in the log as the attempt count.
    EXPECT_EQ(lost.linkLoss, (LinkLoss{SessionEnding::networkLost().clientMessage(), 2.5, 3}));
    EXPECT_EQ(lost.diagnostics.back(), "lien perdu (tentative 3) : lien réseau perdu");

    // Restoring goes back to starting and clears linkLoss; in a phase other than reconnecting,
    // such as sharing, it leaves the phase alone.
    const auto restored = withEvent(lost, events::LinkRestored{});
    EXPECT_EQ(restored.phase, P::starting);
    EXPECT_FALSE(restored.linkLoss);
    EXPECT_EQ(restored.diagnostics.back(), "connexion rétablie");
    EXPECT_EQ(withEvent(inPhase(P::sharing), events::LinkRestored{}).phase, P::sharing);

    // After ended the phase stays, but linkLoss is still recorded.
    const auto lostAfterEnd =
        withEvent(inPhase(P::ended), events::LinkLost{cause(SessionEnding::networkLost()), 1, 1});
    EXPECT_EQ(lostAfterEnd.phase, P::ended);
    EXPECT_TRUE(lostAfterEnd.linkLoss);
}

TEST(SessionStateTest, ConsentAndRefusalEvents) {
    // With no consent interface, waitingForOperator still moves to comparingFingerprint and keeps
    // the words; ended stays ended.
    const auto missing =
        withEvent(inPhase(P::waitingForOperator),
                  events::ConsentInterfaceMissing{fingerprintPhrase(0x0123456789AB)});
    EXPECT_EQ(missing.phase, P::comparingFingerprint);
    EXPECT_EQ(missing.fingerprint, fingerprintPhrase(0x0123456789AB));
    EXPECT_EQ(missing.diagnostics.back(), "aucune interface de confirmation branchée (§5)");
    EXPECT_EQ(withEvent(inPhase(P::ended), events::ConsentInterfaceMissing{"x"}).phase, P::ended);

    // Accepting the words moves to sharing; refusing them moves to stopping and logs close code
    // 4403.
    EXPECT_EQ(withEvent(inPhase(P::comparingFingerprint), events::SharingStarted{}).phase,
              P::sharing);
    const auto refused = withEvent(inPhase(P::comparingFingerprint), events::FingerprintRefused{});
    EXPECT_EQ(refused.phase, P::stopping);
    EXPECT_EQ(refused.diagnostics.back(), "empreinte refusée par le client — fermeture 4403 (§5)");

    const auto secure = withEvent(inPhase(P::sharing), events::SecureInputBlockingKeyboard{});
    EXPECT_TRUE(secure.secureInputActive);
    EXPECT_EQ(secure.diagnostics.back(),
              "saisie sécurisée active : frappes rejetées par macOS (décision 1.2)");

    // A consent timeout ends the session as not failed, with no keys released or clipboard
    // restored, and the message depends only on the enrolled flag.
    for (bool enrolled : {false, true}) {
        const auto timedOut =
            withEvent(inPhase(P::comparingFingerprint), events::ConsentTimedOut{enrolled});
        EXPECT_EQ(timedOut.phase, P::ended);
        EXPECT_EQ(timedOut.ended,
                  (SessionEnded{SessionEnding::consentTimedOut().clientMessage(enrolled),
                                "aucune réponse à la porte de consentement (§5, fermé en 4408)",
                                false, 0, false, false}));
    }
}

// With no ending yet, a late answer creates a normal ending whose last flag is true; with an
// existing ending only that flag changes. The event's own flag sets neither.
TEST(SessionStateTest, AnswerAfterCloseMarksOrCreatesTheEnding) {
    const auto fresh =
        withEvent(inPhase(P::comparingFingerprint), events::ConsentAnsweredAfterClose{false});
    EXPECT_EQ(fresh.phase, P::ended);
    EXPECT_EQ(fresh.ended, (SessionEnded{SessionEnding::normal().clientMessage(),
                                         "réponse à la porte de consentement après fermeture",
                                         false, 0, false, true}));
    SessionState s = inPhase(P::ended);
    s.ended = SessionEnded{"m", "d", true, 1, true, false};
    const auto marked = withEvent(s, events::ConsentAnsweredAfterClose{true});
    EXPECT_EQ(marked.ended, (SessionEnded{"m", "d", true, 1, true, true}));
}

// Restoration during stopping creates a normal ending holding the released-key count and clipboard
// flag, without leaving stopping.
TEST(SessionStateTest, RestorationBeforeTheEndingIsKeptByTheEnding) {
    SessionState s = inPhase(P::stopping);
    s.captureRunning = true;
    s = withEvent(s, events::MachineRestored{2, true});
    EXPECT_EQ(s.phase, P::stopping);
    EXPECT_EQ(s.ended, (SessionEnded{SessionEnding::normal().clientMessage(), "fermeture propre",
                                     false, 2, true, false}));

    // The later SessionEnded replaces message and detail but keeps the 2 released keys and
    // clipboard flag already recorded, and stops capture.
    s = withEvent(s, events::SessionEnded{cause(SessionEnding::closedByClient()), false, true});
    EXPECT_EQ(s.phase, P::ended);
    EXPECT_FALSE(s.captureRunning);
    EXPECT_EQ(s.ended, (SessionEnded{SessionEnding::closedByClient().clientMessage(true),
                                     "session close par le poste client (4002 client_closed)",
                                     false, 2, true, false}));
    EXPECT_TRUE(s.diagnostics.empty()) << "only failed endings are logged";

    // Restoration after the ending updates it in place.
    s = withEvent(s, events::MachineRestored{1, false});
    EXPECT_EQ(s.ended->releasedKeys, 1);
    EXPECT_FALSE(s.ended->clipboardRestored);
    EXPECT_EQ(s.ended->message, SessionEnding::closedByClient().clientMessage(true));
}

// A failed ending logs its technical detail as the single log line, and its message follows the
// enrolled flag.
TEST(SessionStateTest, FailedEndingsAreLoggedAndUseTheirWording) {
    for (bool enrolled : {false, true}) {
        const auto s =
            withEvent(inPhase(P::sharing),
                      events::SessionEnded{cause(SessionEnding::unknown("boum")), true, enrolled});
        EXPECT_EQ(s.ended->message, SessionEnding::unknown("boum").clientMessage(enrolled));
        EXPECT_TRUE(s.ended->failed);
        EXPECT_EQ(s.diagnostics, std::vector<std::string>{"cause non reconnue : boum"});
    }
    // An ending without a cause still has words for the person.
    const auto blank = withEvent(inPhase(P::sharing), events::SessionEnded{nullptr, false, false});
    EXPECT_EQ(blank.ended->technicalDetail,
              "cause non reconnue : fin de séance sans cause renseignée");
}

// Capture start sets the running flag and logs screen name and size in the form width×height.
TEST(SessionStateTest, CaptureAndClipboardEvents) {
    auto s = withEvent(inPhase(P::sharing), events::CaptureStarted{"Écran 1", 1280, 800});
    EXPECT_TRUE(s.captureRunning);
    EXPECT_EQ(s.diagnostics.back(), "capture démarrée : Écran 1, 1280×800");
    // Sizes are shown in whole Ko of 1024 bytes, rounded down: 300000 / 1024 = 292.97 gives 292
    // Ko, and 262144 / 1024 = 256 Ko.
    s = withEvent(s, events::ClipboardRejected{300000, 262144});
    ASSERT_TRUE(s.clipboardRejected);
    EXPECT_EQ(s.clipboardRejected->clientMessage(),
              "Votre interlocuteur a essayé de vous copier un texte trop volumineux (292 Ko, la "
              "limite est de 256 Ko) : votre presse-papiers n'a pas été modifié. Demandez-lui de "
              "vous l'envoyer autrement.");
    // Each missing-accessibility report sets the operator-blocked flag and logs the count of
    // refusals carried by the event.
    s = withEvent(s, events::AccessibilityMissing{4});
    EXPECT_TRUE(s.operatorBlockedByAccessibility);
    EXPECT_EQ(s.diagnostics.back(),
              "Accessibilité manquante, 4 autre(s) refus depuis le dernier "
              "rappel");
    EXPECT_EQ(withEvent(s, events::OperatorAnnounced{"Luc"}).relayOperatorName, "Luc");
}

// Each of these events only appends one line; the state otherwise stays equal to what it was
// before.
TEST(SessionStateTest, LogOnlyEventsWriteTheirLine) {
    const auto error = std::make_exception_ptr(Error("raté"));
    struct Case {
        SessionEvent event;
        std::string line;
    };
    const Case cases[] = {
        {events::FrameIgnoredBeforeConsent{MsgType::pointer},
         "trame pointer ignorée avant la confirmation (§5)"},
        {events::FrameIgnored{MsgType::setQuality, error}, "trame setQuality ignorée : raté"},
        {events::UnknownKeyIgnored{"F99"}, "touche sans équivalent macOS : F99"},
        {events::UnexpectedEncryptedType{MsgType::hostIdentity}, "type chiffré inattendu : 0x23"},
        {events::UnexpectedEncryptedType{MsgType::ping}, "type chiffré inattendu : 0x4F"},
        {events::QualityAdjusted{2000000, 15}, "qualité ajustée : 2000000 b/s, 15 i/s"},
        {events::EncoderPropertiesRejected{{"a", "b"}}, "réglages refusés par l'encodeur : a, b"},
        {events::OversizeSampleDropped{5000000, 1000000},
         "image de 5000000 octets abandonnée, plafond ramené à 1000000 b/s"},
        {events::EncodingFailed{error}, "encodage : raté"},
        {events::MediaConfigSent{"avc1.4d0028", 42},
         "MEDIA_CONFIG émis : avc1.4d0028, avcC 42 octets"},
        {events::MediaConfigFailed{error}, "MEDIA_CONFIG : raté"},
        {events::VideoSendFailed{error}, "VIDEO : raté"},
        {events::DisplayChanged{"DP-1"}, "changement d'écran : DP-1"},
        {events::UnknownDisplay{7}, "écran inconnu : 7"},
    };
    for (const auto& c : cases) {
        const auto before = inPhase(P::sharing);
        auto after = withEvent(before, c.event);
        EXPECT_EQ(after.diagnostics, std::vector<std::string>{c.line});
        // Clearing the log before comparing proves that the line was the event's only effect.
        after.diagnostics.clear();
        EXPECT_EQ(after, before) << c.line;
    }
}

TEST(SessionStateTest, TheLogKeepsTheLastEightyLines) {
    SessionState s = inPhase(P::sharing);
    for (int i = 1; i <= 81; ++i) {
        s = withEvent(s, events::UnknownDisplay{i});
    }
    ASSERT_EQ(s.diagnostics.size(), 80u);
    EXPECT_EQ(s.diagnostics.front(), "écran inconnu : 2");
    EXPECT_EQ(s.diagnostics.back(), "écran inconnu : 81");
}

// Seconds are rounded to a whole number before choosing between the seconds form and the minutes
// form: 59.5 rounds to 60 and reads "1 min 0 s", and 125 reads "2 min 5 s".
TEST(SessionStateTest, ValidityTextRoundsBeforeChoosingTheForm) {
    struct Case {
        std::optional<double> remaining;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {59.5, "Valable encore 1 min 0 s."},
        {42.2, "Valable encore 42 s."},
        {0.3, "Valable encore 0 s."},
        {0.0, "Ce code n'est plus valable. Redemandez-en un à votre interlocuteur."},
        {-3.0, "Ce code n'est plus valable. Redemandez-en un à votre interlocuteur."},
        {125.0, "Valable encore 2 min 5 s."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SessionState::validityText(c.remaining), c.text);
    }
    // Remaining time is the expiry minus the given time: 1300 − 1258 = 42; with no expiry there is
    // no value.
    SessionState s;
    EXPECT_FALSE(s.codeRemaining(kNow));
    s.codeExpiry = Date{1300};
    EXPECT_DOUBLE_EQ(*s.codeRemaining(Date{1258}), 42.0);
}

// isAlive is false only in welcome and ended; the banner needs sharing with accessibility missing,
// so setting that permission hides it in every phase.
TEST(SessionStateTest, DerivedValues) {
    for (auto phase : kAllPhases) {
        auto s = inPhase(phase);
        EXPECT_EQ(s.isAlive(), phase != P::welcome && phase != P::ended);
        EXPECT_EQ(s.isScreenShared(), phase == P::sharing);
        // Nobody sees the screen while the words are compared.
        EXPECT_EQ(s.showsObservationOnlyBanner(), phase == P::sharing);
        s.permissions.accessibility = true;
        EXPECT_FALSE(s.showsObservationOnlyBanner());
    }
    // Waiting as an enrolled host follows from having a host name; a default state has none.
    SessionState enrolled;
    enrolled.enrolledHostName = "x";
    EXPECT_TRUE(enrolled.waitsAsEnrolledHost());
    EXPECT_FALSE(SessionState{}.waitsAsEnrolledHost());
}

}  // namespace
}  // namespace vazodizovo
