/*
 * Drives the session coordinator from a text terminal. begin() gives the coordinator callbacks
 * that all run on the MainLoop; refresh() rebuilds the text screen from the coordinator's snapshot
 * and prints it only when it differs from the one last printed. Lines from the loop reach onLine,
 * which either answers the pending enrolment prompts through answer and askNext, or picks a
 * numbered choice and dispatches it through act. menu_ and typedFor_ together reject a number
 * typed for a menu that has changed since. runTerminal wires this to standard input and output and
 * returns the loop's status.
 */
#include "app/terminal/terminal_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>
#include <variant>

#include "app/coordinator/production.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

constexpr double kPollInterval = 1.0;

// What the person typed: repaired as UTF-8, controls dropped, trimmed.
std::string cleanedInput(const std::string& raw) {
    // Trimming lets " 2 " select choice 2 like "2".
    return text::trimmed(text::withoutControls(raw));
}

}  // namespace

TerminalApp::TerminalApp(MainLoop& loop, std::shared_ptr<SessionCoordinator> coordinator,
                         std::function<void(const std::string&)> output)
    : loop_(loop), coordinator_(std::move(coordinator)), output_(std::move(output)) {}

void TerminalApp::begin() {
    // Quitting and relaunching both leave with status 0 through quitNow, which also shuts the
    // coordinator down.
    coordinator_->setQuit([this] { quitNow(0); });
    coordinator_->setRelaunch([this] {
        say("Refermez puis relancez OVANE Vozada.\n");
        quitNow(0);
    });
    // The status follows the shell convention of 128 plus the signal: signal 15 gives 143.
    coordinator_->setExitAfterSignal([this](int signal) {
        // The session's last events are already queued: show them, then leave.
        loop_.post([this, signal] {
            // The refresh must come before quitting_ is set, because refresh returns at once when
            // quitting_ is true.
            refresh();
            quitting_ = true;
            loop_.quit(128 + signal);
        });
    });
    // Posted so the flag changes on the loop thread; the next screen printed is then printed
    // without choices.
    coordinator_->setLeavingAfterSignal([this] { loop_.post([this] { leaving_ = true; }); });
    coordinator_->setOnChange([this] { refresh(); });
}

void TerminalApp::say(const std::string& text) {
    if (output_) {
        output_(text);
    }
}

void TerminalApp::refresh() {
    if (quitting_) {
        return;
    }
    const auto published = snapshotOf(*coordinator_);
    // The welcome screen's choices are only known once the permissions have been answered: a
    // provisional menu would renumber under the person's finger.
    if (published.state.phase == SessionPhase::welcome && !published.permissionsSettled &&
        std::holds_alternative<EnrolmentProgress::Idle>(published.enrolment.step)) {
        return;
    }
    // Leaving the settings forgets what was half done there.
    if (!published.enrolmentState.isEnrolled()) {
        view_.settingsView = {};
    }
    // The rendering without the countdown is what gets compared, so a ticking countdown alone does
    // not reprint the screen at every poll; the printed copy includes it.
    auto comparable = renderTerminalScreen(published, view_, false);
    if (!shown_ || comparable != *shown_) {
        auto next = renderTerminalScreen(published, view_, true);
        // menu_ advances only when the choices or the stop label change, so a text-only change
        // does not void a number being typed.
        if (next.choices != current_.choices || next.stopLabel != current_.stopLabel) {
            ++menu_;
        }
        current_ = std::move(next);
        shown_ = std::move(comparable);
        if (leaving_) {
            // The program ends with this screen: its choices could not be typed.
            auto last = current_;
            last.choices.clear();
            last.stopLabel.clear();
            say(printTerminalScreen(last));
        } else if (prompts_.empty()) {
            say(printTerminalScreen(current_));
        }
    }
    // Input is gone: once the session is over there is nobody left to answer.
    if (inputEnded_ && !published.state.isAlive() && !published.enrolment.isRunning()) {
        quitNow(0);
    }
}

void TerminalApp::quitNow(int status) {
    if (quitting_) {
        return;
    }
    // Set before the shutdown so that a refresh or quitNow reached from it returns at once.
    quitting_ = true;
    coordinator_->shutdownForTermination();
    loop_.quit(status);
}

void TerminalApp::pressStop() {
    // The order decides what 0 means: refused while the enrolment is being confirmed, then stop a
    // live session, then cancel a running enrolment, else quit.
    if (coordinator_->confirmingEnrolment()) {
        say("Le rattachement est en cours d'enregistrement : il ne peut plus être interrompu. "
            "Patientez.\n");
        return;
    }
    if (coordinator_->state().isAlive()) {
        coordinator_->stop();
    } else if (coordinator_->enrolment().isRunning()) {
        coordinator_->cancelEnrolment();
    } else {
        coordinator_->quit();
    }
}

void TerminalApp::onEndOfInput() {
    inputEnded_ = true;
    prompts_.clear();
    // The end of input counts as pressing 0; the refresh after it quits once nothing is left
    // running.
    pressStop();
    refresh();
}

void TerminalApp::onLineStarted() {
    // Only the first keystroke records the menu; later keys of the same line keep it.
    if (!typedFor_) {
        typedFor_ = menu_;
    }
}

void TerminalApp::onLine(const std::string& raw) {
    // Taken out before any early return, so the next line starts with no recorded menu.
    const auto typedFor = std::exchange(typedFor_, std::nullopt);
    if (quitting_) {
        return;
    }
    const auto line = cleanedInput(raw);
    // Prompts take every line, even an empty one: for the host name an empty answer keeps the
    // offered name.
    if (!prompts_.empty()) {
        answer(line);
        return;
    }
    if (line.empty()) {
        return;
    }
    // When no start was recorded for this line, the check is skipped and the current menu is used.
    if (typedFor && *typedFor != menu_) {
        // The number was chosen on a menu that has since changed: it may now mean another
        // thing. Nothing is done; the current menu is shown again.
        say("L'écran a changé pendant que vous tapiez : « " + line +
            " » n'a pas été appliqué. Voici l'écran actuel, choisissez de nouveau.\n");
        say(printTerminalScreen(current_));
        return;
    }
    std::size_t choice = 0;
    // At most three digits, so the sum cannot overflow: "12" gives 1*10+2 = 12, accepted only if
    // there are at least 12 choices.
    bool number = line.size() <= 3;
    for (char c : line) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        choice = choice * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!number || choice > current_.choices.size()) {
        say("Choix inconnu : tapez le numéro d'un choix, puis Entrée.\n");
        return;
    }
    // 0 is the stop button; any other number n is the 1-based index choices[n-1].
    if (choice == 0) {
        pressStop();
    } else {
        act(current_.choices[choice - 1].action);
    }
    refresh();
}

void TerminalApp::askNext() {
    if (prompts_.empty()) {
        // Every field answered: the same start as the window's button.
        shown_.reset();
        const auto entry = view_.entry;
        // The form's fields are cleared so that the next enrolment asks from empty values.
        view_.entry = {};
        coordinator_->startEnrolment(text::trimmed(entry.code), text::trimmed(entry.hostName),
                                     entry.forceAllowed);
        refresh();
        return;
    }
    const Block& field = prompts_.front();
    // A checkbox is asked as 1 or 2; answer() rejects anything else and asks again on the next
    // line.
    if (field.kind == Block::Kind::checkBox) {
        std::string text = field.title + " ?\n";
        for (const auto& line : field.lines) {
            text += line + "\n";
        }
        say(text + "1 — Oui, l'autoriser\n2 — Non (recommandé)\n");
        return;
    }
    std::string text = field.title;
    if (!field.placeholder.empty()) {
        text += " (" + field.placeholder + ")";
    }
    // The bracketed value is what an empty answer keeps.
    if (!field.value.empty()) {
        text += " [" + field.value + "]";
    }
    say(text + " :\n");
}

void TerminalApp::answer(const std::string& line) {
    // On a wrong checkbox answer, the return leaves this field first in prompts_, so the next line
    // answers it again.
    const Block field = prompts_.front();
    switch (field.action) {
        case ScreenAction::editEnrolmentCode:
            view_.entry.code = line;
            break;
        case ScreenAction::editHostName:
            // Enter alone keeps the name offered.
            if (!line.empty()) {
                view_.entry.hostName = line;
            }
            break;
        case ScreenAction::toggleEntryForceAllowed:
            if (line != "1" && line != "2") {
                say("Répondez 1 ou 2.\n");
                return;
            }
            view_.entry.forceAllowed = line == "1";
            break;
        default:
            break;
    }
    prompts_.pop_front();
    askNext();
}

SessionCoordinator::SettingsDone TerminalApp::settingsDone(std::string failurePrefix,
                                                           bool withdrawal) {
    // Runs on the loop, which this front end outlives.
    return [this, failurePrefix = std::move(failurePrefix), withdrawal](ErrorPtr error) {
        if (error) {
            // A failure is kept in the settings view; a successful withdrawal clears that view;
            // either way the screen is refreshed.
            view_.settingsView.failure = failurePrefix + describeError(error);
        } else if (withdrawal) {
            view_.settingsView = {};
        }
        refresh();
    };
}

void TerminalApp::act(ScreenAction action) {
    using A = ScreenAction;
    switch (action) {
        case A::requestSession:
            coordinator_->requestSession();
            break;
        case A::confirmFingerprint:
            coordinator_->confirmFingerprint();
            break;
        case A::refuseFingerprint:
            coordinator_->refuseFingerprint();
            break;
        case A::grantScreenRecording:
            coordinator_->grantScreenRecording();
            // Polled at once so the new permission state shows without waiting for the next poll
            // interval.
            coordinator_->poll();
            break;
        case A::grantAccessibility:
            coordinator_->grantAccessibility();
            coordinator_->poll();
            break;
        case A::relaunch:
            coordinator_->relaunch();
            break;
        case A::startEnrolment: {
            // The form's fields, in their order on the screen, are asked one by one.
            prompts_.clear();
            // Unfolding the entry guarantees that the form's fields are in the body even if the
            // person never expanded it.
            ScreenViewState unfolded = view_;
            unfolded.entry.expanded = true;
            for (const auto& block : buildScreen(snapshotOf(*coordinator_), unfolded).body) {
                if (isAskedByPrompt(block)) {
                    prompts_.push_back(block);
                }
            }
            askNext();
            break;
        }
        case A::confirmEnrolment:
            coordinator_->confirmEnrolment();
            break;
        case A::refuseEnrolment:
            coordinator_->refuseEnrolment();
            break;
        case A::cancelEnrolment:
        // Finishing and cancelling both end through cancelEnrolment.
        case A::finishEnrolment:
            coordinator_->cancelEnrolment();
            break;
        case A::setForceAllowed: {
            const auto& record = coordinator_->enrolmentState().record();
            view_.settingsView.failure.reset();
            coordinator_->setForceAllowed(
                !(record && record->forceAllowed),
                settingsDone("Ce réglage n'a pas pu être enregistré : ", false));
            break;
        }
        case A::askWithdrawal:
            view_.settingsView.confirmingWithdrawal = true;
            break;
        case A::cancelWithdrawal:
            view_.settingsView.confirmingWithdrawal = false;
            break;
        case A::unenrol:
            view_.settingsView.failure.reset();
            coordinator_->unenrol(settingsDone("Le retrait a échoué : ", true));
            break;
        case A::quit:
        case A::stop:
            pressStop();
            break;
        default:
            // Unfolding and typing belong to the window.
            break;
    }
}

int runTerminal(int argc, char** argv) {
    MainLoop loop;
    ProductionSettings settings;
    auto dependencies = productionDependencies(settings);
    // Coordinator tasks are posted to the loop, so its callbacks run on the thread that reads
    // input.
    dependencies.deliver = [&loop](SessionCoordinator::Task task) { loop.post(std::move(task)); };
    auto coordinator = SessionCoordinator::create(std::move(dependencies));
    TerminalApp app(loop, coordinator, [](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    });
    app.begin();
    // The first screen waits for the first probe of the permissions.
    coordinator->poll();
    coordinator->startPolling(kPollInterval);
    coordinator->armTerminationSignals();
    const int status = loop.run(
        STDIN_FILENO, [&app](const std::string& line) { app.onLine(line); },
        [&app] { app.onEndOfInput(); }, [&app] { app.onLineStarted(); });
    // The signal path ends the loop without calling quitNow, so the coordinator is also shut down
    // here.
    coordinator->shutdownForTermination();
    return status;
}

std::string usageText(const std::string& program) {
    return "Utilisation : " + program +
           " [--terminal] [--help]\n"
           "\n"
           "OVANE Vozada : dépannage à distance. Vous demandez un code de séance, vous le lisez à "
           "votre interlocuteur,\npuis vous comparez avec lui quatre mots avant de partager "
           "votre écran.\n"
           "\n"
           "  --terminal  dans le terminal plutôt qu'en fenêtre : chaque écran s'affiche en "
           "texte, vous répondez\n"
           "              par le numéro d'un choix puis Entrée ; 0 arrête la séance (ou ferme "
           "le programme).\n"
           "  --help      affiche ce texte.\n"
           "\n"
           "Sans affichage graphique (DISPLAY vide), le terminal est utilisé.\n"
           "Environnement : OVANE_VAVIRI_RELAY remplace l'adresse du relais (wss://…/ws/agent).\n";
}

}  // namespace vazodizovo
