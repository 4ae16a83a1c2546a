#include "app/terminal/terminal_app.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/coordinator/production.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

constexpr double kPollInterval = 1.0;

// What the person typed: repaired as UTF-8, controls dropped, trimmed.
std::string cleanedInput(const std::string& raw) {
    std::u32string kept;
    for (char32_t c : text::decodeUTF8(raw)) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::isFormat(c)) {
            continue;
        }
        kept.push_back(c);
    }
    return text::trimmed(text::encodeUTF8(kept));
}

}  // namespace

TerminalApp::TerminalApp(MainLoop& loop, std::shared_ptr<SessionCoordinator> coordinator,
                         std::function<void(const std::string&)> output)
    : loop_(loop), coordinator_(std::move(coordinator)), output_(std::move(output)) {}

void TerminalApp::begin() {
    coordinator_->setQuit([this] { quitNow(0); });
    coordinator_->setRelaunch([this] {
        say("Refermez puis relancez OVANE Vozada.\n");
        quitNow(0);
    });
    coordinator_->setExitAfterSignal([this](int signal) {
        // The session's last events are already queued: show them, then leave.
        loop_.post([this, signal] {
            refresh();
            quitting_ = true;
            loop_.quit(128 + signal);
        });
    });
    coordinator_->setOnChange([this] { refresh(); });
}

void TerminalApp::say(const std::string& text) {
    if (output_) {
        output_(text);
    }
}

TerminalView TerminalApp::view() const {
    TerminalView v;
    v.state = coordinator_->state();
    v.now = coordinator_->now();
    v.enrolment = coordinator_->enrolment();
    v.enrolmentState = coordinator_->enrolmentState();
    v.keychainMode = coordinator_->keychainMode();
    v.confirmsWithdrawal = confirmsWithdrawal_;
    v.settingsFailure = settingsFailure_;
    return v;
}

void TerminalApp::refresh() {
    if (quitting_) {
        return;
    }
    const auto v = view();
    // The welcome screen's permission lines are only known once the capture probe answered.
    if (v.state.phase == SessionPhase::welcome && coordinator_->captureProbeInFlight()) {
        return;
    }
    auto comparable = renderTerminalScreen(v, false);
    if (!shown_ || comparable != *shown_) {
        current_ = renderTerminalScreen(v, true);
        shown_ = std::move(comparable);
        if (prompt_ == Prompt::none) {
            say(printTerminalScreen(current_));
        }
    }
    // Input is gone: once the session is over there is nobody left to answer.
    if (inputEnded_ && !v.state.isAlive() && !v.enrolment.isRunning()) {
        quitNow(0);
    }
}

void TerminalApp::quitNow(int status) {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    coordinator_->shutdownForTermination();
    loop_.quit(status);
}

void TerminalApp::pressStop() {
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
    prompt_ = Prompt::none;
    pressStop();
    refresh();
}

void TerminalApp::onLine(const std::string& raw) {
    if (quitting_) {
        return;
    }
    const auto line = cleanedInput(raw);
    switch (prompt_) {
        case Prompt::code:
            enteredCode_ = line;
            prompt_ = Prompt::name;
            say("Nom de ce Mac, tel qu'il apparaîtra chez votre entreprise [Mon Mac] :\n");
            return;
        case Prompt::name:
            enteredName_ = line.empty() ? "Mon Mac" : line;
            prompt_ = Prompt::forceAllowed;
            say("Autoriser un accès sans mon accord, en cas d'urgence ?\n"
                "Décoché, votre accord sera TOUJOURS demandé. Coché, votre entreprise pourra "
                "ouvrir une séance sans attendre votre réponse — vous en serez averti à l'écran, "
                "et ce sera inscrit au journal. Vous pourrez revenir sur ce choix.\n"
                "1 — Oui, l'autoriser\n2 — Non (recommandé)\n");
            return;
        case Prompt::forceAllowed:
            if (line != "1" && line != "2") {
                say("Répondez 1 ou 2.\n");
                return;
            }
            prompt_ = Prompt::none;
            shown_.reset();
            coordinator_->startEnrolment(enteredCode_, enteredName_, line == "1");
            refresh();
            return;
        case Prompt::none:
            break;
    }
    if (line.empty()) {
        return;
    }
    std::size_t choice = 0;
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
    if (choice == 0) {
        pressStop();
    } else {
        act(current_.choices[choice - 1].action);
    }
    refresh();
}

void TerminalApp::act(TerminalAction action) {
    using A = TerminalAction;
    switch (action) {
        case A::stopButton:
            pressStop();
            break;
        case A::requestSession:
            coordinator_->requestSession();
            break;
        case A::confirm:
            coordinator_->confirmFingerprint();
            break;
        case A::refuse:
            coordinator_->refuseFingerprint();
            break;
        case A::grantScreenRecording:
            coordinator_->grantScreenRecording();
            coordinator_->poll();
            break;
        case A::grantAccessibility:
            coordinator_->grantAccessibility();
            coordinator_->poll();
            break;
        case A::relaunch:
            coordinator_->relaunch();
            break;
        case A::beginEnrolment:
            prompt_ = Prompt::code;
            say("Code de rattachement à six chiffres (000000) :\n");
            break;
        case A::confirmEnrolment:
            coordinator_->confirmEnrolment();
            break;
        case A::refuseEnrolment:
            coordinator_->refuseEnrolment();
            break;
        case A::cancelEnrolment:
        case A::dismissEnrolment:
            coordinator_->cancelEnrolment();
            break;
        case A::toggleForceAllowed: {
            const auto& record = coordinator_->enrolmentState().record();
            const bool next = !(record && record->forceAllowed);
            auto error = coordinator_->setForceAllowed(next);
            settingsFailure_ =
                error ? "Ce réglage n'a pas pu être enregistré : " + describeError(error) : "";
            break;
        }
        case A::askWithdrawal:
            confirmsWithdrawal_ = true;
            break;
        case A::cancelWithdrawal:
            confirmsWithdrawal_ = false;
            break;
        case A::withdraw: {
            auto error = coordinator_->unenrol();
            confirmsWithdrawal_ = false;
            settingsFailure_ = error ? "Le retrait a échoué : " + describeError(error) : "";
            break;
        }
    }
}

int runTerminal(int argc, char** argv) {
    MainLoop loop;
    ProductionSettings settings;
    auto dependencies = productionDependencies(settings);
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
        [&app] { app.onEndOfInput(); });
    coordinator->shutdownForTermination();
    return status;
}

}  // namespace vazodizovo
