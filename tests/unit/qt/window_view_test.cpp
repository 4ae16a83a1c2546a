// Every screen drawn by the real widgets on the offscreen platform: what the person can read,
// what each button reaches, and a picture of each screen in the build directory.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/qt/window_view.hpp"
#include "tests/support/fingerprint_phrase.hpp"
#include "tests/unit/qt/qt_application.hpp"
#include "tests/unit/qt/screen_fixtures.hpp"

namespace vazodizovo {
namespace {

using ::vazodizovo::testing::fingerprintPhrase;
using ::vazodizovo::testing::fingerprintWordsOf;

using testing::screens::RecordingActions;
using testing::screens::Scenario;

// Returns the process-wide application from the test support, so every Window builds its widgets
// after a QApplication exists, as Qt requires.
QApplication& app() {
    return testing::qtApplication();
}

// Every text a widget of the window shows, in no particular order.
std::vector<std::string> shownTexts(const QWidget& root) {
    // Labels are split on newlines so that shows can match each line of a multi-line label on its
    // own. Widgets not visible under the root and empty texts are skipped, so the text of a hidden
    // section does not count.
    std::vector<std::string> out;
    for (const auto* l : root.findChildren<QLabel*>()) {
        if (l->isVisibleTo(&root) && !l->text().isEmpty()) {
            for (const auto& line : l->text().split(QLatin1Char('\n'))) {
                out.push_back(line.toStdString());
            }
        }
    }
    // QAbstractButton is the common base of push buttons, tool buttons and check boxes, so the
    // texts of all of them are collected.
    for (const auto* b : root.findChildren<QAbstractButton*>()) {
        if (b->isVisibleTo(&root) && !b->text().isEmpty()) {
            out.push_back(b->text().toStdString());
        }
    }
    return out;
}

// The comparison is exact and covers a whole line, so a text found only inside a longer label line
// does not count and a changed wording fails.
bool shows(const QWidget& root, std::string_view text) {
    const auto all = shownTexts(root);
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Matches either the visible text or the accessible name, so a button can be found by its phrase
// even when its face shows something else. The first visible match in findChildren order wins, and
// nullptr means none was found.
QPushButton* buttonLabelled(const QWidget& root, std::string_view text) {
    for (auto* b : root.findChildren<QPushButton*>()) {
        if (b->isVisibleTo(&root) &&
            (b->text().toStdString() == text || b->accessibleName().toStdString() == text)) {
            return b;
        }
    }
    return nullptr;
}

// Members are initialised in declaration order: the application, then the recorder, then the view
// holding the recorder. The constructor renders once, shows the view and drains the event queue,
// so layout and visibility are settled before a test inspects widgets.
struct Window {
    QApplication& application = app();
    std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
    VaviriWindowView view{actions};

    explicit Window(const ScreenSnapshot& snapshot) {
        view.render(snapshot);
        view.show();
        QApplication::processEvents();
    }

    // The window grows to its full height before the grab so that a screen taller than the window
    // is pictured whole. For example, height 600 with fullHeight 900 becomes 900, and the height
    // never shrinks. ASSERT_TRUE inside a void member returns from savePicture only, after
    // recording a fatal failure.
    void savePicture(const std::string& name) {
        view.resize(view.width(), std::max(view.height(), view.fullHeight()));
        QApplication::processEvents();
        // OVANE_BINARY_DIR is a string-literal macro pasted before the folder name. mkpath creates
        // the folder when needed and also succeeds when it already exists.
        const QString dir = QStringLiteral(OVANE_BINARY_DIR "/qt-screens");
        QDir().mkpath(dir);
        ASSERT_TRUE(view.grab().save(dir + QLatin1Char('/') + QString::fromStdString(name) +
                                     QStringLiteral(".png")));
    }
};

// The name is both the trace label shown in failures and the picture's file name.
struct Screen {
    std::string name;
    Scenario scenario;
};

// Each entry starts from a default Scenario and changes only what its screen needs. The add lambda
// accepts any callable set-up, applies it to the new Screen, then moves the Screen into the list,
// so pictures are made in this order.
std::vector<Screen> representativeScreens() {
    std::vector<Screen> out;
    auto add = [&out](std::string name, auto setUp) {
        Screen s{std::move(name), {}};
        setUp(s.scenario);
        out.push_back(std::move(s));
    };
    // Permissions are brace-initialised to false and capture does not answer: the most restricted
    // welcome screen.
    add("welcome-no-permission", [](Scenario& sc) {
        sc.snapshot.state.permissions = {false, false};
        sc.snapshot.state.screenCaptureAnswers = false;
    });
    add("welcome-relaunch", [](Scenario& sc) { sc.snapshot.state.screenCaptureAnswers = false; });
    add("welcome-ready", [](Scenario& sc) { sc.snapshot.state.permissions.accessibility = true; });
    // expanded is view state, not snapshot state; the test loop reaches it by triggering the
    // enrolment toggle instead of rendering it.
    add("welcome-entry-form", [](Scenario& sc) {
        sc.view.entry.expanded = true;
        sc.snapshot.keychainMode = KeychainMode::fallback("aucun groupe d'accès au trousseau");
    });
    add("welcome-enrolled-settings", [](Scenario& sc) { sc.enrol(true); });
    // The test loop only checks whether failure is set. It then produces a real failed withdrawal
    // through the recorder and takes the view's own state, so this wording matches what that
    // failure displays.
    add("welcome-enrolled-withdrawal", [](Scenario& sc) {
        sc.enrol(false);
        sc.view.settingsView.confirmingWithdrawal = true;
        sc.view.settingsView.failure = "Le retrait a échoué : le service ne répond pas";
    });
    add("welcome-keychain-unavailable", [](Scenario& sc) {
        sc.snapshot.keychainMode = KeychainMode::unavailable("le trousseau protégé ne répond pas");
    });
    add("enrolment-connecting",
        [](Scenario& sc) { sc.snapshot.enrolment.step = EnrolmentProgress::Connecting{}; });
    add("enrolment-waiting", [](Scenario& sc) {
        sc.snapshot.enrolment.step = EnrolmentProgress::WaitingForOperator{"731904"};
    });
    add("enrolment-comparing", [](Scenario& sc) {
        sc.snapshot.enrolment.step =
            EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(0xDEADBEEFCAFE)};
        sc.snapshot.enrolment.operatorName = "Atelier Martin";
    });
    add("enrolment-done", [](Scenario& sc) {
        sc.snapshot.enrolment.step = EnrolmentProgress::Done{"Poste de Léa", true};
    });
    add("enrolment-failed", [](Scenario& sc) {
        sc.snapshot.enrolment.step = EnrolmentProgress::Failed{
            "Rattachement annulé : les quatre mots ne correspondaient pas. C'est la bonne "
            "réaction, et rien n'a été enregistré. Rappelez votre interlocuteur sur son numéro "
            "habituel.",
            "empreinte refusée par le client — fermeture 4403 (§5)"};
    });
    add("starting", [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::starting; });
    add("session-code", [](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::waitingForOperator;
        sc.snapshot.state.code = "482915";
        // Expiry is 287 s after the snapshot's own now, so the countdown, 4 min 47 s, is the same
        // on every run whatever the wall clock says.
        sc.snapshot.state.codeExpiry = Date{sc.snapshot.now.sinceReference + 287};
    });
    add("enrolled-waiting", [](Scenario& sc) {
        sc.enrol(false);
        sc.snapshot.state.phase = SessionPhase::waitingForOperator;
        sc.snapshot.state.enrolledHostName = "Poste de Léa";
        sc.snapshot.state.enrolledTenant = "Boulangerie Dupain";
    });
    add("consent-four-words", [](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::comparingFingerprint;
        sc.snapshot.state.fingerprint = fingerprintPhrase(0xDEADBEEFCAFE);
        sc.snapshot.state.relayOperatorName = "Atelier Martin";
    });
    add("consent-enrolled-host", [](Scenario& sc) {
        sc.enrol(false);
        sc.snapshot.state.phase = SessionPhase::comparingFingerprint;
        sc.snapshot.state.permissions.accessibility = true;
        sc.snapshot.state.enrolledHostName = "Poste de Léa";
        sc.snapshot.state.enrolledTenant = "Boulangerie Dupain";
    });
    add("sharing-observation-only", [](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::sharing;
        sc.snapshot.state.operatorBlockedByAccessibility = true;
        sc.snapshot.state.secureInputActive = true;
    });
    add("sharing-forced", [](Scenario& sc) {
        sc.enrol(true);
        sc.snapshot.state.phase = SessionPhase::sharing;
        sc.snapshot.state.permissions.accessibility = true;
        sc.snapshot.state.forcedSession =
            ForcedSession{"Atelier Martin", std::string("serveur de caisse en panne")};
        sc.snapshot.state.clipboardRejected = ClipboardRejection{300000, 262144};
    });
    add("sharing-refused-forced", [](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::sharing;
        sc.snapshot.state.permissions.accessibility = true;
        sc.snapshot.state.refusedForcedSession =
            RefusedForcedSession{"Atelier Martin", std::nullopt, false};
    });
    add("reconnecting", [](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::reconnecting;
        sc.snapshot.state.linkLoss =
            LinkLoss{"La connexion a été coupée. Nous réessayons.", 4.0, 2};
    });
    add("stopping", [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::stopping; });
    add("ended-restored", [](Scenario& sc) {
        sc.snapshot.state.phase = SessionPhase::ended;
        sc.snapshot.state.ended =
            SessionEnded{"Vous avez mis fin à la séance. Personne ne voit plus votre écran.",
                         "fermé par le client",
                         false,
                         2,
                         true,
                         false};
        // The diagnostics lines appear because supportDetailsOpen is set, which the loop reaches
        // by triggering toggleSupportDetails.
        sc.snapshot.state.diagnostics = {"session 5f1e…, code valable 300 s",
                                         "capture démarrée : écran 1, 1280×800"};
        sc.view.supportDetailsOpen = true;
    });
    // An ended phase with no ended record set.
    add("ended-unknown", [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::ended; });
    return out;
}

// For each screen, the widget tree must equal the model computed from the scenario, every model
// text must be visible, and the brand lines and stop button must be present; then a picture is
// saved. SCOPED_TRACE tags each failure with the screen's name.
TEST(WindowView, EveryScreenShowsAllItsTextsAndIsSavedAsPicture) {
    for (auto& screen : representativeScreens()) {
        SCOPED_TRACE(screen.name);
        // The window speaks this build's words.
        screen.scenario.platform = PlatformWords::kBuild;
        Window w(screen.scenario.snapshot);
        // The view state of the scenario (unfolded sections, confirmations) is reached by
        // the same clicks a person would make.
        const auto& wanted = screen.scenario.view;
        // Only the view-state flags used by representativeScreens are reached here; any other
        // view-state field of a scenario keeps the view's default.
        if (wanted.entry.expanded) {
            w.view.trigger(ScreenAction::toggleEnrolmentSection);
        }
        if (wanted.settingsView.confirmingWithdrawal) {
            w.view.trigger(ScreenAction::askWithdrawal);
        }
        // The recorder answers unenrol at once with this failure, so the view shows its withdrawal
        // error without any coordinator.
        if (wanted.settingsView.failure) {
            w.actions->failure = "le service ne répond pas";
            w.view.trigger(ScreenAction::unenrol);
        }
        if (wanted.supportDetailsOpen) {
            w.view.trigger(ScreenAction::toggleSupportDetails);
        }
        QApplication::processEvents();
        // The scenario's view state is replaced by the view's own, so the expected model is
        // computed from exactly the state the clicks produced.
        screen.scenario.view = w.view.viewState();
        const auto model = screen.scenario.model();
        EXPECT_EQ(model, w.view.model());

        // Because shows compares whole lines, each model text must appear as a single visible
        // label line or button text.
        for (const auto& text : model.texts()) {
            EXPECT_TRUE(shows(w.view, text)) << "not shown: " << text;
        }
        EXPECT_TRUE(shows(w.view, "OVANE Vozada"));
        EXPECT_TRUE(shows(w.view, "Vaviriance à distance — OVANE Sarl"));
        // The stop button is found by object name rather than text, so the check holds whatever it
        // reads. Its red property must follow the model's stop.red.
        auto* stop = w.view.findChild<QPushButton*>(QStringLiteral("stop"));
        ASSERT_NE(stop, nullptr);
        EXPECT_TRUE(stop->isVisible());
        EXPECT_EQ(stop->property("red").toBool(), model.stop.red);
        EXPECT_EQ(stop->toolTip().toStdString(), StopButton::help);
        w.savePicture(screen.name);
    }
}

// The words panel holds one numbered cell per word, in the order the tunnel computed them.
TEST(WindowView, TheFourWordsAreFourCellsInOrder) {
    // The same phrase goes through both paths, the session consent and the enrolment comparison,
    // and both must draw the same numbered cells.
    Scenario session;
    session.snapshot.state.phase = SessionPhase::comparingFingerprint;
    session.snapshot.state.fingerprint = fingerprintPhrase(0xDEADBEEFCAFE);
    Scenario enrolment;
    enrolment.snapshot.enrolment.step =
        EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(0xDEADBEEFCAFE)};
    for (const auto* sc : {&session, &enrolment}) {
        Window w(sc->snapshot);
        std::vector<std::string> cells;
        // The cells are read in findChildren order. The number label of each must read
        // cells.size() + 1, so the numbers run 1, 2, 3, 4 in that order.
        for (const auto* cell : w.view.findChildren<QFrame*>(QStringLiteral("word"))) {
            const auto* number = cell->findChild<QLabel*>(QStringLiteral("wordNumber"));
            const auto* word = cell->findChild<QLabel*>(QStringLiteral("wordText"));
            // An ASSERT inside the loop ends the whole test at the first cell that lacks either
            // label.
            ASSERT_TRUE(number && word);
            EXPECT_EQ(number->text().toStdString(), std::to_string(cells.size() + 1));
            cells.push_back(word->text().toStdString());
        }
        EXPECT_EQ(cells, fingerprintWordsOf(0xDEADBEEFCAFE));
    }
}

// Each phase gets two clicks, and both must reach the same action, so the button neither disables
// itself nor changes role after one press.
TEST(WindowView, StopButtonStopsASessionAndQuitsOtherwise) {
    struct Row {
        SessionPhase phase;
        ScreenAction expected;
    };
    // welcome and ended quit; sharing and stopping both stop, so a click while already stopping
    // asks to stop again.
    for (const Row row : {Row{SessionPhase::welcome, ScreenAction::quit},
                          Row{SessionPhase::sharing, ScreenAction::stop},
                          Row{SessionPhase::stopping, ScreenAction::stop},
                          Row{SessionPhase::ended, ScreenAction::quit}}) {
        Scenario sc;
        sc.snapshot.state.phase = row.phase;
        Window w(sc.snapshot);
        auto* stop = w.view.findChild<QPushButton*>(QStringLiteral("stop"));
        ASSERT_NE(stop, nullptr);
        stop->click();
        stop->click();
        EXPECT_EQ(w.actions->performed, (std::vector<ScreenAction>{row.expected, row.expected}));
    }
}

// Each row builds a fresh window from a default scenario plus its set-up, clicks the button found
// by its words, and expects exactly one recorded action, so no button fires a second one.
TEST(WindowView, ButtonsReachTheirOperations) {
    struct Row {
        std::string name;
        std::function<void(Scenario&)> setUp;
        std::string button;
        ScreenAction expected;
    };
    // Rows with an empty set-up rely on the default snapshot already showing the request button
    // and the optional accessibility grant.
    const Row rows[] = {
        {"request", [](Scenario&) {}, "Demander un code de séance", ScreenAction::requestSession},
        {"grant screen",
         [](Scenario& sc) { sc.snapshot.state.permissions.screenRecording = false; },
         "Autoriser et ouvrir le réglage", ScreenAction::grantScreenRecording},
        {"relaunch", [](Scenario& sc) { sc.snapshot.state.screenCaptureAnswers = false; },
         "Refermer et rouvrir OVANE Vozada", ScreenAction::relaunch},
        {"grant input", [](Scenario&) {}, "Autoriser aussi (facultatif)",
         ScreenAction::grantAccessibility},
        {"confirm",
         [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::comparingFingerprint; },
         "Ce sont bien ces quatre mots", ScreenAction::confirmFingerprint},
        {"refuse",
         [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::comparingFingerprint; },
         "Ce ne sont PAS les mêmes", ScreenAction::refuseFingerprint},
        {"banner", [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::sharing; },
         "Autoriser le clavier et la souris", ScreenAction::grantAccessibility},
        {"new session", [](Scenario& sc) { sc.snapshot.state.phase = SessionPhase::ended; },
         "Nouvelle séance", ScreenAction::requestSession},
        {"enrolment confirm",
         [](Scenario& sc) {
             // The enrolment comparison uses the same button words as the session consent; only
             // the snapshot decides which action they reach.
             sc.snapshot.enrolment.step =
                 EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(0x0123456789AB)};
         },
         "Ce sont bien ces quatre mots", ScreenAction::confirmEnrolment},
        {"enrolment refuse",
         [](Scenario& sc) {
             sc.snapshot.enrolment.step =
                 EnrolmentProgress::ComparingFingerprint{fingerprintPhrase(0x0123456789AB)};
         },
         "Ce ne sont PAS les mêmes", ScreenAction::refuseEnrolment},
        {"enrolment cancel",
         [](Scenario& sc) { sc.snapshot.enrolment.step = EnrolmentProgress::Connecting{}; },
         "Tout arrêter", ScreenAction::cancelEnrolment},
        {"enrolment finish",
         [](Scenario& sc) {
             sc.snapshot.enrolment.step = EnrolmentProgress::Done{"Mon Mac", false};
         },
         "Terminer", ScreenAction::finishEnrolment},
        {"enrolment back",
         [](Scenario& sc) {
             // Back from a failure and finish from success both reach finishEnrolment, even with
             // an empty second field in Failed.
             sc.snapshot.enrolment.step = EnrolmentProgress::Failed{"non", ""};
         },
         "Revenir", ScreenAction::finishEnrolment},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scenario sc;
        row.setUp(sc);
        Window w(sc.snapshot);
        auto* button = buttonLabelled(w.view, row.button);
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_EQ(w.actions->performed, std::vector<ScreenAction>{row.expected});
    }

    // Without the screen permission the request button is there but does nothing.
    Scenario sc;
    sc.snapshot.state.permissions.screenRecording = false;
    Window w(sc.snapshot);
    auto* ask = buttonLabelled(w.view, "Demander un code de séance");
    ASSERT_NE(ask, nullptr);
    // A disabled QPushButton ignores click(), so recording nothing shows the button is disabled
    // rather than guarded in a handler.
    EXPECT_FALSE(ask->isEnabled());
    ask->click();
    EXPECT_TRUE(w.actions->performed.empty());
}

// Opens the form through the disclosure tool button and types as a person would. The first line
// edit is the code and the second is the host name, pre-filled with the adapted default.
TEST(WindowView, EntryFormSendsTrimmedCodeNameAndChoice) {
    Scenario sc;
    Window w(sc.snapshot);
    w.view.findChild<QToolButton*>(QStringLiteral("disclosure"))->click();
    QApplication::processEvents();
    const auto fields = w.view.findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0]->placeholderText().toStdString(), "000000");
    EXPECT_EQ(fields[1]->text().toStdString(), PlatformWords::adapt("Mon Mac"));
    fields[0]->setFocus();
    fields[0]->selectAll();
    // The leading space and trailing newline must be dropped: the recorded code is 731904.
    fields[0]->insert(QStringLiteral(" 731904\n"));
    // Typing does not redraw the form: the same field keeps the focus.
    EXPECT_EQ(w.view.findChildren<QLineEdit*>().front(), fields[0]);
    fields[1]->selectAll();
    // The name has two leading spaces and one trailing space, and is recorded as Poste de Léa.
    fields[1]->insert(QStringLiteral("  Poste de Léa "));
    // The first check box of the form is the force choice; one click must give forceAllowed true.
    w.view.findChildren<QCheckBox*>().front()->click();
    buttonLabelled(w.view, PlatformWords::adapt("Rattacher ce Mac"))->click();
    ASSERT_EQ(w.actions->enrolments.size(), 1u);
    EXPECT_EQ(w.actions->enrolments[0].code, "731904");
    EXPECT_EQ(w.actions->enrolments[0].hostName, "Poste de Léa");
    EXPECT_TRUE(w.actions->enrolments[0].forceAllowed);
}

// The recorder fails every callback operation with the text set in failure, so the real view shows
// its errors. Each new attempt must clear the previous error, whichever operation raised it.
TEST(WindowView, SettingsShowErrorsUntilTheNextAttempt) {
    Scenario sc;
    sc.enrol(false);
    Window w(sc.snapshot);
    w.actions->failure = "le trousseau est verrouillé";
    // On an enrolled host, the first check box is the settings' force toggle. Clicking it asks for
    // true, which fails at once.
    w.view.findChildren<QCheckBox*>().front()->click();
    EXPECT_EQ(w.actions->forceChanges, std::vector<bool>{true});
    EXPECT_TRUE(
        shows(w.view, "Ce réglage n'a pas pu être enregistré : le trousseau est verrouillé"));

    // Withdrawal: asked, cancelled, asked again, confirmed with a failure, then success.
    buttonLabelled(w.view, PlatformWords::adapt("Retirer ce Mac de cette entreprise…"))->click();
    EXPECT_TRUE(shows(w.view, PlatformWords::adapt("Retirer ce Mac de Boulangerie Dupain")));
    // Cancelling closes the confirmation without calling unenrol, so the counter stays at 0.
    buttonLabelled(w.view, "Annuler")->click();
    EXPECT_FALSE(shows(w.view, PlatformWords::adapt("Retirer ce Mac de Boulangerie Dupain")));
    EXPECT_EQ(w.actions->withdrawals, 0);
    buttonLabelled(w.view, PlatformWords::adapt("Retirer ce Mac de cette entreprise…"))->click();
    // Confirming calls unenrol, which fails; its error replaces the earlier settings error.
    buttonLabelled(w.view, PlatformWords::adapt("Retirer ce Mac"))->click();
    EXPECT_EQ(w.actions->withdrawals, 1);
    EXPECT_TRUE(shows(w.view, "Le retrait a échoué : le trousseau est verrouillé"));
    EXPECT_FALSE(
        shows(w.view, "Ce réglage n'a pas pu être enregistré : le trousseau est verrouillé"));

    w.actions->failure.reset();
    // With failure reset, the next confirmation succeeds. The confirm button is still found, so
    // the confirmation stayed open after the failure.
    buttonLabelled(w.view, PlatformWords::adapt("Retirer ce Mac"))->click();
    EXPECT_EQ(w.actions->withdrawals, 2);
    EXPECT_FALSE(shows(w.view, "Le retrait a échoué : le trousseau est verrouillé"));
    // The coordinator publishes the withdrawn state: back to the entry form.
    w.view.render(Scenario().snapshot);
    EXPECT_TRUE(shows(
        w.view, PlatformWords::adapt("Ce Mac appartient à une entreprise cliente d'OVANE ?")));
}

// At 61 s before expiry the text reads 1 min 1 s. Advancing now by one second and rendering again
// gives 60 s, which reads 1 min 0 s, and the old line must be gone.
TEST(WindowView, PollRefreshesTheCountdown) {
    Scenario sc;
    sc.snapshot.state.phase = SessionPhase::waitingForOperator;
    sc.snapshot.state.code = "482915";
    sc.snapshot.state.codeExpiry = Date{sc.snapshot.now.sinceReference + 61};
    Window w(sc.snapshot);
    EXPECT_TRUE(shows(w.view, "Valable encore 1 min 1 s."));
    sc.snapshot.now.sinceReference += 1;
    w.view.render(sc.snapshot);
    EXPECT_TRUE(shows(w.view, "Valable encore 1 min 0 s."));
    EXPECT_FALSE(shows(w.view, "Valable encore 1 min 1 s."));
}

}  // namespace
}  // namespace vazodizovo
