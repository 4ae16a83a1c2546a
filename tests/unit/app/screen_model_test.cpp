// The wording and structure of every screen, checked on the plain screen description.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/coordinator/screen_model.hpp"
#include "core/identity/enrolment_failure.hpp"
#include "core/media/media_unavailable.hpp"
#include "core/runtime/forced_texts.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/text.hpp"
#include "tests/support/fingerprint_phrase.hpp"
#include "tests/unit/app/screen_scenario.hpp"

namespace vazodizovo {
namespace {

using ::vazodizovo::testing::fingerprintPhrase;
using ::vazodizovo::testing::fingerprintWordsOf;

// A fingerprint whose words are soldat, frotter, plomb, marathon.
constexpr std::uint64_t kWords = 0xDEADBEEFCAFE;

using testing::screens::Scenario;

// True only when some text of the model equals the given text exactly; a sentence inside a longer
// text does not count, which is why the tests pass whole sentences.
bool hasText(const ScreenModel& m, std::string_view text) {
    const auto all = m.texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

// One row per phase, eight in all: the pill's text, the dot colour, the stop button's label and
// caption, and whether the button stops a session or quits the program.
TEST(StatusPillAndStopButton, EveryPhaseHasItsTextsColourAndRole) {
    struct Row {
        SessionPhase phase;
        std::string_view pill;
        DotColour dot;
        std::string_view label;
        std::string_view caption;
        bool stops;
    };
    const Row rows[] = {
        {SessionPhase::welcome, "Rien n'est démarré", DotColour::green, "Fermer OVANE Vozada",
         "Rien n'est démarré. Vous décidez du moment.", false},
        {SessionPhase::starting, "Connexion…", DotColour::green, "Tout arrêter",
         "Personne ne voit votre écran pour l'instant.", true},
        {SessionPhase::waitingForOperator, "En attente de votre interlocuteur", DotColour::green,
         "Tout arrêter", "Personne ne voit votre écran pour l'instant.", true},
        {SessionPhase::comparingFingerprint, "Votre écran n'est pas partagé", DotColour::green,
         "Tout arrêter", "Personne ne voit votre écran tant que vous n'avez pas répondu.", true},
        {SessionPhase::sharing, "Votre écran est partagé", DotColour::red, "TERMINER la séance",
         "Vous pouvez tout arrêter à tout moment, sans prévenir personne.", true},
        {SessionPhase::reconnecting, "Reconnexion…", DotColour::green, "Tout arrêter",
         "Personne ne voit votre écran pendant la reconnexion.", true},
        {SessionPhase::stopping, "Arrêt en cours", DotColour::orange, "Arrêt en cours…",
         "Nous coupons la séance et remettons votre poste en état.", true},
        {SessionPhase::ended, "Terminé", DotColour::grey, "Fermer OVANE Vozada",
         "La séance est terminée. Personne ne voit votre écran.", false},
    };
    // Each phase starts from a fresh scenario, so nothing set for one row carries into the next;
    // SCOPED_TRACE names the row's pill in any failure.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pill);
        Scenario sc;
        sc.snapshot.state.phase = row.phase;
        const auto m = sc.model();
        EXPECT_EQ(m.pillText, row.pill);
        EXPECT_EQ(m.dot, row.dot);
        EXPECT_EQ(m.stop.label, row.label);
        EXPECT_EQ(m.stop.caption, row.caption);
        // The help text and the enabled flag are the same in every phase, so the button can always
        // be pressed.
        EXPECT_EQ(m.stop.help,
                  "Arrête immédiatement la séance. Personne ne voit plus votre écran.");
        EXPECT_TRUE(m.stop.enabled);
        // Only welcome and ended quit; the six phases between them stop the session, and only
        // those show the button red.
        EXPECT_EQ(m.stop.action, row.stops ? ScreenAction::stop : ScreenAction::quit);
        EXPECT_EQ(m.stop.red, row.stops);
    }
    // Shared screen outside the sharing phase still shows red, except when stopping or ended.
    EXPECT_EQ(StatusPill::dot(SessionPhase::reconnecting, true), DotColour::red);
    EXPECT_EQ(StatusPill::dot(SessionPhase::stopping, true), DotColour::orange);
    EXPECT_EQ(StatusPill::dot(SessionPhase::ended, true), DotColour::grey);
}

TEST(RestorationLine, NamesWhatWasGivenBack) {
    struct Row {
        int keys;
        bool clipboard;
        std::optional<std::string> line;
    };
    // Key count and clipboard flag with the expected sentence. One key is spelled as a single key,
    // two keys give the number and the plural, and the clipboard clause follows after a comma or
    // stands alone. With nothing given back, or a count of -1 and no clipboard, there is no
    // sentence.
    const Row rows[] = {
        {0, false, std::nullopt},
        {1, false,
         "Votre poste a été remis comme il était : une touche restée enfoncée a été "
         "relâchée."},
        {2, true,
         "Votre poste a été remis comme il était : 2 touches restées enfoncées ont été "
         "relâchées, votre presse-papiers vous a été rendu."},
        {0, true,
         "Votre poste a été remis comme il était : votre presse-papiers vous a été "
         "rendu."},
        {-1, false, std::nullopt},
    };
    // The key count is streamed on failure to tell the rows apart.
    for (const auto& row : rows) {
        EXPECT_EQ(restorationSentence(row.keys, row.clipboard), row.line) << row.keys;
    }
}

// The scenario starts without the accessibility grant, so sharing shows exactly one
// observation-only banner whose action asks for that grant.
TEST(Banners, ObservationOnlyInBothWordingsAndOnlyWhileItMatters) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::sharing;
    auto m = sc.model();
    ASSERT_EQ(m.banners.size(), 1u);
    EXPECT_EQ(m.banners[0].title, "Observation seule");
    EXPECT_EQ(m.banners[0].icon, "hand.raised.slash.fill");
    EXPECT_EQ(m.banners[0].actionLabel, "Autoriser le clavier et la souris");
    EXPECT_EQ(m.banners[0].action, ScreenAction::grantAccessibility);
    EXPECT_TRUE(m.banners[0].message.starts_with("La séance a commencé : "));

    // After a blocked attempt by the operator there is still a single banner, but its message
    // opens with a sentence about that attempt.
    sc.snapshot.state.operatorBlockedByAccessibility = true;
    m = sc.model();
    ASSERT_EQ(m.banners.size(), 1u);
    EXPECT_TRUE(m.banners[0].message.starts_with(
        "Votre interlocuteur vient d'essayer de cliquer ou de taper sur votre Mac"));

    // Granted: no banner at all.
    sc.snapshot.state.permissions.accessibility = true;
    // Granting accessibility removes the banner even while sharing.
    EXPECT_TRUE(sc.model().banners.empty());

    // Missing permission but not sharing: its words ("votre interlocuteur voit votre écran")
    // would not be true yet, not even while the words are compared.
    sc.snapshot.state.permissions.accessibility = false;
    // Both phases before sharing, with the permission still missing, must give an empty banner
    // list.
    for (auto phase : {SessionPhase::waitingForOperator, SessionPhase::comparingFingerprint}) {
        sc.snapshot.state.phase = phase;
        EXPECT_TRUE(sc.model().banners.empty());
    }
}

// Three conditions at once while waiting: secure input, a clipboard text over the limit and a
// keychain in fallback mode; the banners must come in that order.
TEST(Banners, SecureInputClipboardAndKeychainWhileAliveOnly) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::waitingForOperator;
    sc.snapshot.state.secureInputActive = true;
    // 300000 and 262144 bytes must read as 292 Ko and 256 Ko: 300000 / 1024 is 292.97, written
    // without its fraction, and 262144 / 1024 is exactly 256.
    sc.snapshot.state.clipboardRejected = ClipboardRejection{300000, 262144};
    sc.snapshot.keychainMode = KeychainMode::fallback("pas de groupe d'accès");
    auto m = sc.model();
    ASSERT_EQ(m.banners.size(), 3u);
    EXPECT_EQ(m.banners[0].icon, "keyboard.badge.ellipsis");
    EXPECT_EQ(m.banners[0].title, "Une fenêtre vous demande un mot de passe");
    EXPECT_EQ(m.banners[0].action, ScreenAction::none);
    // The clipboard banner carries a message but no title.
    EXPECT_TRUE(m.banners[1].title.empty());
    EXPECT_EQ(m.banners[1].message,
              "Votre interlocuteur a essayé de vous copier un texte trop volumineux (292 Ko, la "
              "limite est de 256 Ko) : votre presse-papiers n'a pas été modifié. Demandez-lui de "
              "vous l'envoyer autrement.");
    EXPECT_EQ(m.banners[2].title, "Ce Mac ne pourrait pas protéger un rattachement au mieux");

    // Before a session and after its end none of these banners shows, although all three
    // conditions are still set on the scenario.
    for (auto phase : {SessionPhase::welcome, SessionPhase::ended}) {
        sc.snapshot.state.phase = phase;
        EXPECT_TRUE(sc.model().banners.empty());
    }
}

// Each keychain mode paired with both enrolment states; a missing title in a row means no notice
// at all.
TEST(KeychainNoticePanel, TitleAndMessageByModeAndEnrolment) {
    struct Row {
        KeychainMode mode;
        bool enrolled;
        std::optional<std::string_view> title;
        std::string_view messageStart;
    };
    // Data protection needs no notice, enrolled or not, and an unavailable keychain gets one
    // wording whether enrolled or not.
    const Row rows[] = {
        {KeychainMode::fallback("motif"), true, "Ce Mac conserve son rattachement en mode dégradé",
         "Le rattachement de ce Mac à votre entreprise fonctionne"},
        {KeychainMode::fallback("motif"), false,
         "Ce Mac ne pourrait pas protéger un rattachement au mieux",
         "Ce Mac n'est rattaché à aucune entreprise pour l'instant."},
        {KeychainMode::unavailable("motif"), true, "Ce Mac ne peut pas conserver son rattachement",
         "Ce Mac ne peut pas conserver la clé qu'un rattachement exige."},
        {KeychainMode::unavailable("motif"), false, "Ce Mac ne peut pas conserver son rattachement",
         "Ce Mac ne peut pas conserver la clé qu'un rattachement exige."},
        {KeychainMode::dataProtection(), true, std::nullopt, {}},
        {KeychainMode::dataProtection(), false, std::nullopt, {}},
    };
    for (const auto& row : rows) {
        const auto notice = keychainNotice(row.mode, row.enrolled, PlatformWords::Platform::macOS);
        // The ASSERT stops the loop on a wrong presence, so the dereferences below run only when a
        // notice is both expected and present.
        ASSERT_EQ(notice.has_value(), row.title.has_value());
        if (!notice) {
            continue;
        }
        EXPECT_EQ(notice->title, *row.title);
        EXPECT_TRUE(notice->clientMessage.starts_with(row.messageStart)) << notice->clientMessage;
        // The technical lines are the mode's own warning lines for the same platform, unchanged.
        EXPECT_EQ(notice->technicalLines, row.mode.warningLines(PlatformWords::Platform::macOS));
    }
}

// Three grant combinations: nothing granted; screen and input granted but capture not answering
// yet; screen granted with capture answering but input missing.
TEST(WelcomeScreen, PermissionRowsAndTheRequestButtonFollowTheGrants) {
    struct Row {
        bool screen;
        bool capture;
        bool input;
        std::string_view screenLine;
        std::string_view screenButton;
        bool canAsk;
    };
    const Row rows[] = {
        {false, false, false,
         "Sans cette autorisation, votre interlocuteur ne verra rien et ne pourra pas vous aider.",
         "Autoriser et ouvrir le réglage", false},
        {true, false, true,
         "C'est bon, merci. Il faut maintenant refermer OVANE Vozada et le rouvrir : votre Mac "
         "ne nous montre votre écran qu'au prochain démarrage du programme.",
         "Refermer et rouvrir OVANE Vozada", true},
        {true, true, false,
         "C'est autorisé. Votre écran ne sera partagé qu'après votre confirmation, et jamais "
         "avant.",
         "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.screenLine);
        Scenario sc;
        // The braces give the screen grant first and the input grant second, the rows' first and
        // third fields.
        sc.snapshot.state.permissions = {row.screen, row.input};
        sc.snapshot.state.screenCaptureAnswers = row.capture;
        const auto m = sc.model();
        // Permission blocks are gathered in body order; ask keeps the last block whose action is
        // requestSession.
        std::vector<const Block*> permissions;
        const Block* ask = nullptr;
        for (const auto& b : m.body) {
            if (b.kind == Block::Kind::permission) {
                permissions.push_back(&b);
            }
            if (b.action == ScreenAction::requestSession) {
                ask = &b;
            }
        }
        // Exactly two permission rows, the screen's first and the keyboard-and-mouse one second.
        ASSERT_EQ(permissions.size(), 2u);
        EXPECT_EQ(permissions[0]->title, "Voir votre écran");
        EXPECT_EQ(permissions[0]->lines.at(0), row.screenLine);
        EXPECT_EQ(permissions[0]->buttonLabel, row.screenButton);
        EXPECT_EQ(permissions[0]->icon,
                  row.screen ? "checkmark.circle.fill" : "exclamationmark.circle");
        EXPECT_EQ(permissions[1]->title, "Utiliser votre clavier et votre souris");
        EXPECT_EQ(permissions[1]->buttonLabel, row.input ? "" : "Autoriser aussi (facultatif)");
        ASSERT_NE(ask, nullptr);
        EXPECT_EQ(ask->title, "Demander un code de séance");
        // In these rows the request button follows the screen grant: it is enabled in the second
        // row even though capture does not answer yet, and the line explaining it changes along
        // with it.
        EXPECT_EQ(ask->enabled, row.canAsk);
        EXPECT_TRUE(
            hasText(m, row.canAsk ? "Ce bouton demande un code à notre service. Il ne partage rien."
                                  : "Ce bouton s'activera dès que votre Mac nous aura autorisés "
                                    "à voir votre écran."));
    }
}

// The same welcome screen with and without enrolment: the steps text changes, and the enrolment
// section shows either the offer to enrol or the enrolled machine.
TEST(WelcomeScreen, StepsAndEnrolmentSectionDependOnEnrolment) {
    Scenario anonymous;
    auto m = anonymous.model();
    EXPECT_TRUE(hasText(m,
                        "Vous demandez un code, et vous le lisez à votre interlocuteur au "
                        "téléphone."));
    // The offer to enrol shows its heading only; the form stays folded.
    EXPECT_TRUE(hasText(m, "Ce Mac appartient à une entreprise cliente d'OVANE ?"));
    // Folded: the form's fields are not shown yet.
    EXPECT_FALSE(hasText(m, "Code de rattachement à six chiffres"));

    Scenario enrolled;
    // After enrol(true) the expected texts name the host and describe sessions opened without
    // waiting for an answer.
    enrolled.enrol(true);
    m = enrolled.model();
    EXPECT_TRUE(hasText(m,
                        "Votre technicien démarre la séance depuis sa console. Vous n'avez ni "
                        "code à demander, ni rien à lire au téléphone."));
    EXPECT_TRUE(hasText(m, "Ce Mac est rattaché"));
    EXPECT_TRUE(hasText(m, "Sous le nom : Poste de Léa"));
    EXPECT_TRUE(hasText(m,
                        "C'est autorisé aujourd'hui. Un technicien de votre entreprise peut "
                        "ouvrir une séance sans attendre votre réponse — un bandeau vous le "
                        "dira, et ce sera inscrit au journal."));
    // Once enrolled, the offer to enrol is gone.
    EXPECT_FALSE(hasText(m, "Ce Mac appartient à une entreprise cliente d'OVANE ?"));
}

// Anonymous comparison: the four words, the relay's claim about the operator, and two pinned
// choices to confirm or refuse.
TEST(ConsentGate, FourWordsWordingShowsWordsClaimAndPinnedChoices) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::comparingFingerprint;
    sc.snapshot.state.fingerprint = fingerprintPhrase(kWords);
    auto m = sc.model();
    EXPECT_EQ(m.body.front().title, "Vérifions ensemble à qui vous parlez");
    // The first block of kind words must hold the phrase's four words in order.
    const auto words = std::find_if(m.body.begin(), m.body.end(),
                                    [](const Block& b) { return b.kind == Block::Kind::words; });
    ASSERT_NE(words, m.body.end());
    EXPECT_EQ(words->lines, fingerprintWordsOf(kWords));
    EXPECT_EQ(words->lines.size(), 4u);
    EXPECT_EQ(words->icon, "lock.shield.fill");
    // With no relay operator name set, the claim shows a placeholder instead.
    EXPECT_TRUE(hasText(m, "(nom non communiqué)"));
    ASSERT_EQ(m.pinned.size(), 2u);
    EXPECT_EQ(m.pinned[0].title, "Ce sont bien ces quatre mots");
    EXPECT_EQ(m.pinned[0].lines, std::vector<std::string>{"Démarrer le partage de mon écran"});
    EXPECT_EQ(m.pinned[0].action, ScreenAction::confirmFingerprint);
    EXPECT_EQ(m.pinned[0].icon, "checkmark.circle");
    EXPECT_EQ(m.pinned[1].title, "Ce ne sont PAS les mêmes");
    EXPECT_EQ(m.pinned[1].lines, std::vector<std::string>{"Tout arrêter immédiatement"});
    EXPECT_EQ(m.pinned[1].action, ScreenAction::refuseFingerprint);
    EXPECT_EQ(m.pinned[1].icon, "xmark.octagon");

    // Once a name is set, it appears as a text of its own.
    sc.snapshot.state.relayOperatorName = "Atelier Martin";
    EXPECT_TRUE(hasText(sc.model(), "Atelier Martin"));
}

// An enrolled host compares nothing: even with a fingerprint and a relay operator name set,
// neither may appear.
TEST(ConsentGate, EnrolledHostNeverShowsWordsOrRelayClaim) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::comparingFingerprint;
    sc.snapshot.state.fingerprint = fingerprintPhrase(kWords);
    sc.snapshot.state.relayOperatorName = "Atelier Martin";
    sc.snapshot.state.enrolledHostName = "Poste de Léa";
    auto m = sc.model();
    EXPECT_EQ(m.body.front().title, "Votre accord est demandé");
    EXPECT_TRUE(hasText(m,
                        "Votre Mac est rattaché à votre entreprise. Son identité vient d'être "
                        "vérifiée automatiquement — vous n'avez aucun code ni aucun mot à "
                        "comparer. Il reste votre accord."));
    for (const auto& text : m.texts()) {
        // Each text is searched for the first of the four words rather than matched whole, so the
        // word cannot hide inside a sentence.
        EXPECT_EQ(text.find(fingerprintWordsOf(kWords)[0]), std::string::npos);
        // Neither the relay claim's heading nor the operator's name may appear as a whole text.
        EXPECT_NE(text, "Ce que le service nous annonce");
        EXPECT_NE(text, "Atelier Martin");
    }
    ASSERT_EQ(m.pinned.size(), 2u);
    EXPECT_EQ(m.pinned[0].title, "J'accepte de partager mon écran");
    EXPECT_EQ(m.pinned[0].lines, std::vector<std::string>{"Votre technicien verra votre écran"});
    EXPECT_EQ(m.pinned[1].title, "Je refuse");

    // A tenant name takes the place of "votre entreprise" in the same sentence.
    sc.snapshot.state.enrolledTenant = "Boulangerie Dupain";
    EXPECT_TRUE(hasText(sc.model(),
                        "Votre Mac est rattaché à Boulangerie Dupain. Son identité "
                        "vient d'être vérifiée automatiquement — vous n'avez aucun "
                        "code ni aucun mot à comparer. Il reste votre accord."));
}

// Every phase except comparingFingerprint, each in a fresh scenario: nothing is pinned. The
// phase's number is printed on failure.
TEST(ConsentGate, ChoicesArePinnedOnlyWhileComparing) {
    for (auto phase : {SessionPhase::welcome, SessionPhase::starting,
                       SessionPhase::waitingForOperator, SessionPhase::sharing,
                       SessionPhase::reconnecting, SessionPhase::stopping, SessionPhase::ended}) {
        Scenario sc;
        sc.snapshot.state.phase = phase;
        EXPECT_TRUE(sc.model().pinned.empty()) << static_cast<int>(phase);
    }
}

TEST(SessionCodeScreen, CodeCountdownFollowsNow) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::waitingForOperator;
    sc.snapshot.state.code = "482915";
    sc.snapshot.now = Date{1000};
    // The code expires 125 s after now, which must read as 2 min 5 s left.
    sc.snapshot.state.codeExpiry = Date{1000 + 125};
    auto m = sc.model();
    // The code is the second body block and its countdown the third.
    EXPECT_EQ(m.body[1].kind, Block::Kind::code);
    EXPECT_EQ(m.body[1].title, "482915");
    EXPECT_EQ(m.body[2].title, "Valable encore 2 min 5 s.");
    // At the very second of expiry, with 0 s left, the code is already shown as no longer valid.
    sc.snapshot.now = Date{1000 + 125};
    EXPECT_EQ(sc.model().body[2].title,
              "Ce code n'est plus valable. Redemandez-en un à votre interlocuteur.");
}

// Each panel must show every line its text helper produces, each as a whole text.
TEST(SharingScreen, ForcedAndRefusedPanelsCarryTheirLines) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::sharing;
    // Accessibility is granted so the observation-only banner is absent and only the
    // forced-session lines are checked.
    sc.snapshot.state.permissions.accessibility = true;
    sc.snapshot.state.forcedSession = ForcedSession{"Atelier Martin", std::nullopt};
    auto m = sc.model();
    const auto forced = ForcedSessionText::lines("Atelier Martin", std::nullopt);
    for (const auto& line : forced) {
        EXPECT_TRUE(hasText(m, line)) << line;
    }

    Scenario refused;
    refused.snapshot.state.phase = SessionPhase::waitingForOperator;
    refused.snapshot.state.code = "123456";
    // A refused forced session with the reason panne, while a code waits for the operator.
    refused.snapshot.state.refusedForcedSession =
        RefusedForcedSession{"Atelier Martin", std::string("panne"), false};
    m = refused.model();
    for (const auto& line : ForcedRefusalText::lines("Atelier Martin", "panne", false)) {
        EXPECT_TRUE(hasText(m, line)) << line;
    }
}

// An ended session with a full record: its message, a late answer, two restored keys and the
// clipboard, plus one diagnostic line for support.
TEST(EndedScreen, MessageLateAnswerRestorationAndSupportDetails) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::ended;
    sc.snapshot.state.ended =
        SessionEnded{"La séance est finie.", "fermeture propre", false, 2, true, true};
    sc.snapshot.state.diagnostics = {"capture démarrée : écran 1, 1280×800"};
    auto m = sc.model();
    EXPECT_TRUE(hasText(m, "La séance est terminée"));
    EXPECT_TRUE(hasText(m, "La séance est finie."));
    EXPECT_TRUE(hasText(m,
                        "Votre réponse est arrivée après la fin de la séance : elle n'a rien "
                        "déclenché, et personne n'a vu votre écran."));
    EXPECT_TRUE(hasText(m,
                        "Votre poste a été remis comme il était : 2 touches restées enfoncées "
                        "ont été relâchées, votre presse-papiers vous a été rendu."));
    const auto details = std::find_if(m.body.begin(), m.body.end(), [](const Block& b) {
        return b.kind == Block::Kind::disclosure;
    });
    ASSERT_NE(details, m.body.end());
    EXPECT_EQ(details->title, "Détails pour le support");
    // The support details list the ending's technical reason first, then each diagnostic line.
    EXPECT_EQ(details->lines, (std::vector<std::string>{"fermeture propre",
                                                        "capture démarrée : écran 1, 1280×800"}));
    // checked false: the support details start folded.
    EXPECT_FALSE(details->checked);

    // Nothing restored, no record: the unknown ending's texts and no restoration line.
    sc.snapshot.state.ended.reset();
    m = sc.model();
    const auto unknown = SessionEnding::unknown("fin de séance sans cause renseignée");
    EXPECT_TRUE(hasText(m, unknown.clientMessage(false)));
    for (const auto& text : m.texts()) {
        // Checked by prefix, since the restoration sentence can end in several ways.
        EXPECT_FALSE(text.starts_with("Votre poste a été remis")) << text;
    }
}

// A failed ending's detail is written to the log too; the support details list it once.
TEST(EndedScreen, NoSupportLineIsListedTwice) {
    // The state is built through its own inputs rather than by setting fields: a session request
    // and a noted line at time 0, then a lost-network ending at time 1.
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::ended;
    SessionState state;
    state.apply(inputs::SessionRequested{}, Date{0});
    state.apply(inputs::Noted{"Trousseau : protection de données (nominal)."}, Date{0});
    const auto lost = std::make_shared<const SessionEnding>(SessionEnding::networkLost());
    state.apply(inputs::Runtime{events::SessionEnded{lost, true, false}}, Date{1});
    sc.snapshot.state = state;
    const auto m = sc.model();
    const auto details = std::find_if(m.body.begin(), m.body.end(), [](const Block& b) {
        return b.kind == Block::Kind::disclosure;
    });
    ASSERT_NE(details, m.body.end());
    // Exactly two lines: the ending's detail once and the noted line once, in that order.
    EXPECT_EQ(details->lines, (std::vector<std::string>{
                                  "lien réseau perdu",
                                  "Trousseau : protection de données (nominal).",
                              }));
}

// Until the permissions are known, the welcome screen offers nothing that could change place.
TEST(WelcomeScreen, NothingToChooseUntilThePermissionsAreKnown) {
    // Permissions not settled yet, though both are granted and capture does not answer: the screen
    // shows a waiting line and nothing to choose.
    Scenario sc;
    sc.snapshot.permissionsSettled = false;
    sc.snapshot.state.permissions = {true, true};
    sc.snapshot.state.screenCaptureAnswers = false;
    const auto m = sc.model();
    EXPECT_TRUE(hasText(m, "Un instant : nous vérifions ce que votre Mac autorise…"));
    EXPECT_TRUE(m.pinned.empty());
    for (const auto& b : m.body) {
        // No body block may carry an action, and no permission row may be shown.
        EXPECT_EQ(b.action, ScreenAction::none) << b.title;
        EXPECT_NE(b.kind, Block::Kind::permission);
    }
    EXPECT_EQ(m.stop.action, ScreenAction::quit) << "closing stays possible";
}

// Confirming: the choices stay in view, disabled, with what is happening; a warning of the
// ceremony is kept for support on the last screen.
TEST(EnrolmentCeremony, WhileConfirmingNothingElseCanBeChosen) {
    // With the comparison step's second field true, the test expects the saving state: both
    // choices still pinned, but disabled.
    Scenario sc;
    sc.snapshot.enrolment.step =
        EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(kWords), true};
    auto m = sc.model();
    ASSERT_EQ(m.pinned.size(), 2u);
    EXPECT_FALSE(m.pinned[0].enabled);
    EXPECT_FALSE(m.pinned[1].enabled);
    EXPECT_TRUE(hasText(m,
                        "Rattachement en cours : nous l'enregistrons auprès de notre service et "
                        "sur votre Mac. Patientez, cela ne peut plus être interrompu."));

    // A finished enrolment carrying a warning line, which must show among the support details once
    // the view opens them.
    sc.snapshot.enrolment.step = EnrolmentProgress::Done{"Poste de Léa",
                                                         false,
                                                         {"la clé d'identité n'a pas pu être "
                                                          "transmise à la console : tunnel fermé"}};
    // The view flag opens the support details so that their lines count among the texts.
    sc.view.supportDetailsOpen = true;
    m = sc.model();
    EXPECT_TRUE(hasText(m, "Détails pour le support"));
    EXPECT_TRUE(
        hasText(m, "la clé d'identité n'a pas pu être transmise à la console : tunnel fermé"));
}

// A Linux build says "votre ordinateur" and "Linux", and never sends the person to a Mac's
// settings or speaks of a Mac's keychain; a macOS build keeps every text as written.
TEST(PlatformWords, LinuxScreensSpeakOfThisComputer) {
    // Collects scenarios covering each live phase, enrolled or not, several endings and each
    // enrolment step, all built for Linux, then checks that no Mac wording appears in any of their
    // texts.
    std::vector<Scenario> screens;
    auto add = [&screens](auto setUp) {
        Scenario sc;
        sc.platform = PlatformWords::Platform::linuxX11;
        // Support details are open in every scenario so that their lines are checked too.
        sc.view.supportDetailsOpen = true;
        setUp(sc);
        // add stores a copy of the scenario after setUp, so each entry keeps its own state.
        screens.push_back(sc);
    };
    for (auto phase : {SessionPhase::welcome, SessionPhase::starting,
                       SessionPhase::waitingForOperator, SessionPhase::comparingFingerprint,
                       SessionPhase::sharing, SessionPhase::reconnecting, SessionPhase::stopping}) {
        // Every phase except ended, once anonymous and once enrolled, with every banner condition
        // set and both permissions missing.
        for (bool enrolled : {false, true}) {
            add([phase, enrolled](Scenario& sc) {
                if (enrolled) {
                    sc.enrol(false);
                    sc.snapshot.state.enrolledHostName = "Poste de Léa";
                }
                sc.snapshot.state.phase = phase;
                sc.snapshot.state.operatorBlockedByAccessibility = true;
                sc.snapshot.state.secureInputActive = true;
                sc.snapshot.state.permissions = {false, false};
                sc.snapshot.keychainMode = KeychainMode::fallback("motif");
            });
        }
    }
    // Three endings of different kinds: lost capture, a failing encoder and a rejected host
    // identity; each reaches the ended state through the same inputs, with secure input and an
    // unknown key noted first.
    const std::shared_ptr<const ClientReadableError> endings[] = {
        std::make_shared<MediaUnavailable>(
            MediaUnavailable::capture(std::make_exception_ptr(Error("serveur X perdu")))),
        std::make_shared<MediaUnavailable>(
            MediaUnavailable::encoder(std::make_exception_ptr(Error("x264")))),
        std::make_shared<SessionEnding>(SessionEnding::hostIdentityRejected()),
    };
    for (const auto& ending : endings) {
        add([&ending](Scenario& sc) {
            SessionState state;
            state.apply(inputs::Runtime{events::SecureInputBlockingKeyboard{}}, Date{0});
            state.apply(inputs::Runtime{events::UnknownKeyIgnored{"F99"}}, Date{0});
            state.apply(inputs::Runtime{events::SessionEnded{ending, true, true}}, Date{0});
            sc.snapshot.state = state;
            sc.snapshot.keychainMode = KeychainMode::unavailable("motif");
        });
    }
    add([](Scenario& sc) {
        sc.snapshot.state.permissions = {true, true};
        sc.snapshot.state.screenCaptureAnswers = false;
    });
    // The enrolment's own screens name the machine in every other line.
    add([](Scenario& sc) { sc.view.entry.expanded = true; });
    add([](Scenario& sc) {
        sc.enrol(true);
        sc.view.settingsView.confirmingWithdrawal = true;
    });
    add([](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::waitingForOperator;
        sc.snapshot.state.enrolledTenant = "Boulangerie Dupain";
    });
    // One scenario per enrolment step: connecting, comparing and done.
    for (EnrolmentProgress::Step step :
         {EnrolmentProgress::Step{EnrolmentProgress::Connecting{}},
          EnrolmentProgress::Step{
              EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(kWords)}},
          EnrolmentProgress::Step{EnrolmentProgress::Done{"Poste de Léa", true}}}) {
        add([step](Scenario& sc) { sc.snapshot.enrolment.step = step; });
    }
    // A failed enrolment shows the client message of a pinned-but-not-stored failure, which must
    // be worded for Linux too.
    add([](Scenario& sc) {
        sc.snapshot.enrolment.step =
            EnrolmentProgress::Failed{EnrolmentFailure::pinnedButNotStored(
                                          "h", std::make_exception_ptr(Error("x")), true, nullptr)
                                          .clientMessage(),
                                      "x"};
    });

    bool sawCaptureAdvice = false;
    for (const auto& sc : screens) {
        for (const auto& text : sc.model().texts()) {
            for (const char* word :
                 {"votre Mac", "Votre Mac", "ce Mac", "Ce Mac", "Mon Mac", "macOS", "Pomme",
                  "Réglages Système", "SecItem", "OSStatus", "provisionnement",
                  "WhenUnlockedThisDeviceOnly", "il reste une case à cocher", "Cochez la case"}) {
                EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
            }
            // At least one screen must give the X11 capture advice.
            sawCaptureAdvice |=
                text.find("OVANE Vozada filme une session X11") != std::string::npos;
        }
    }
    EXPECT_TRUE(sawCaptureAdvice);

    // The same screens on a Mac: the texts of the product, untouched.
    for (auto sc : screens) {
        // Copies of the same scenarios switched to macOS: adapting any of their texts for macOS
        // must return it unchanged.
        sc.platform = PlatformWords::Platform::macOS;
        for (const auto& text : sc.model().texts()) {
            EXPECT_EQ(PlatformWords::adapt(text, PlatformWords::Platform::macOS), text);
        }
    }
    // A capture error without a cause still names the macOS settings path, and adapting it for
    // macOS leaves it as it is.
    const std::string pomme = MediaUnavailable::capture(nullptr).clientMessage(false);
    EXPECT_EQ(PlatformWords::adapt(pomme, PlatformWords::Platform::macOS), pomme);
    EXPECT_NE(pomme.find("menu Pomme > Réglages Système"), std::string::npos);
    // For Linux every "votre Mac" becomes "votre ordinateur" and every macOS becomes Linux.
    EXPECT_EQ(PlatformWords::adapt("Redémarrez votre Mac. Votre Mac sous macOS.",
                                   PlatformWords::Platform::linuxX11),
              "Redémarrez votre ordinateur. Votre ordinateur sous Linux.");
    // Choices are found by their labels: a Linux build's are its own words.
    EXPECT_EQ(PlatformWords::adapt("Rattacher ce Mac", PlatformWords::Platform::linuxX11),
              "Rattacher cet ordinateur");
    // The demonstrative and the adjective agree with the new noun as well: "ce Mac" becomes "cet
    // ordinateur".
    EXPECT_EQ(PlatformWords::adapt("Ce Mac est prêt", PlatformWords::Platform::linuxX11),
              "Cet ordinateur est prêt");
    // The entry form's default host name is the adapted form of "Mon Mac".
    EXPECT_EQ(EnrolmentEntry{}.hostName, PlatformWords::adapt("Mon Mac"));
}

// Each enrolment step with the texts that must appear whole and the exact list, in order, of the
// actions its buttons and choices offer.
TEST(EnrolmentCeremony, EachStepShowsItsTextsAndActions) {
    struct Row {
        EnrolmentProgress::Step step;
        std::vector<std::string_view> texts;
        std::vector<ScreenAction> actions;
    };
    using P = EnrolmentProgress;
    const auto words = fingerprintWordsOf(kWords);  // the rows hold views into it
    const Row rows[] = {
        {P::Connecting{},
         {"Rattachement de ce Mac", "Connexion à notre service…"},
         {ScreenAction::cancelEnrolment}},
        {P::WaitingForOperator{"111222"},
         {"Code accepté. Votre interlocuteur va le saisir de son côté.",
          "Patientez. Rien n'est encore rattaché, et votre écran n'est pas partagé."},
         {}},
        {P::ComparingFingerprint{fingerprintPhrase(kWords)},
         {"Votre interlocuteur s'annonce sous le nom : Atelier Martin",
          "Votre interlocuteur va maintenant vous lire QUATRE MOTS.", words[0],
          "Ne rattachez ce Mac que si les quatre mots correspondent, dans le même ordre. S'ils "
          "diffèrent, quelqu'un s'est intercalé : refusez.",
          "Ce sont bien ces quatre mots", "Rattacher ce Mac à cette entreprise",
          "Ce ne sont PAS les mêmes", "Ne rien rattacher, et tout arrêter"},
         {ScreenAction::confirmEnrolment, ScreenAction::refuseEnrolment}},
        {P::Done{"Poste de Léa", true},
         {"Ce Mac est rattaché", "Il apparaîtra sous le nom « Poste de Léa ».",
          "Vous avez autorisé un accès sans votre accord en cas d'urgence. Vous en serez averti à "
          "l'écran à chaque fois.",
          "Terminer"},
         {ScreenAction::finishEnrolment}},
        {P::Done{"Poste de Léa", false},
         {"Votre accord sera demandé avant chaque séance."},
         {ScreenAction::finishEnrolment}},
        {P::Failed{"Rattachement annulé : les quatre mots ne correspondaient pas. C'est la bonne "
                   "réaction, et rien n'a été enregistré. Rappelez votre interlocuteur sur son "
                   "numéro habituel.",
                   "empreinte refusée par le client — fermeture 4403 (§5)"},
         {"Le rattachement n'a pas abouti",
          "Rattachement annulé : les quatre mots ne correspondaient pas. C'est la bonne réaction, "
          "et rien n'a été enregistré. Rappelez votre interlocuteur sur son numéro habituel.",
          "Revenir"},
         {ScreenAction::finishEnrolment}},
    };
    for (const auto& row : rows) {
        Scenario sc;
        sc.snapshot.enrolment.step = row.step;
        // The operator name is set for every row; only the comparison step's expected texts
        // mention it.
        sc.snapshot.enrolment.operatorName = "Atelier Martin";
        const auto m = sc.model();
        for (auto text : row.texts) {
            EXPECT_TRUE(hasText(m, text)) << text;
        }
        std::vector<ScreenAction> actions;
        // Actions are gathered from the body first, then from the pinned choices, skipping blocks
        // with no action; a step without actions expects an empty list.
        for (const auto* list : {&m.body, &m.pinned}) {
            for (const auto& b : *list) {
                if ((b.kind == Block::Kind::button || b.kind == Block::Kind::choice) &&
                    b.action != ScreenAction::none) {
                    actions.push_back(b.action);
                }
            }
        }
        // The row's first text labels a failure, so every row lists at least one text.
        EXPECT_EQ(actions, row.actions) << row.texts.front();
    }
}

// trimmed strips spaces, tabs, CR and LF from both ends, keeps inner spaces and accented letters,
// and turns a string of only whitespace into an empty one.
TEST(EnrolmentEntry, TrimsWhatThePersonTyped) {
    EXPECT_EQ(text::trimmed("  123456\n"), "123456");
    EXPECT_EQ(text::trimmed("\tMon Mac \r\n"), "Mon Mac");
    EXPECT_EQ(text::trimmed(" \n "), "");
    EXPECT_EQ(text::trimmed("Poste de Léa"), "Poste de Léa");
}

}  // namespace
}  // namespace vazodizovo
