/*
 * Turns the window's ScreenAction values and requests that carry arguments into calls on a
 * SessionCoordinator that is held only weakly, so every request does nothing once the coordinator
 * is destroyed. Settings requests turn the coordinator's ErrorPtr completion into the Done
 * callback the window expects, which takes optional text.
 */
#include "app/qt/coordinator_actions.hpp"

namespace vazodizovo {

// Locks the weak pointer once for the call. With no live coordinator, the action is dropped
// without any effect.
void CoordinatorActions::perform(ScreenAction action) {
    auto c = coordinator_.lock();
    if (!c) {
        return;
    }
    switch (action) {
        case ScreenAction::quit:
            c->quit();
            break;
        case ScreenAction::stop:
            c->stop();
            break;
        case ScreenAction::requestSession:
            c->requestSession();
            break;
        case ScreenAction::confirmFingerprint:
            c->confirmFingerprint();
            break;
        case ScreenAction::refuseFingerprint:
            c->refuseFingerprint();
            break;
        case ScreenAction::grantScreenRecording:
            c->grantScreenRecording();
            break;
        case ScreenAction::grantAccessibility:
            c->grantAccessibility();
            break;
        case ScreenAction::relaunch:
            c->relaunch();
            break;
        case ScreenAction::confirmEnrolment:
            c->confirmEnrolment();
            break;
        case ScreenAction::refuseEnrolment:
            c->refuseEnrolment();
            break;
        case ScreenAction::cancelEnrolment:
        case ScreenAction::finishEnrolment:
            // Both leave the ceremony screen for the idle progress.
            c->cancelEnrolment();
            break;
        default:
            // The remaining actions belong to the window itself or carry arguments.
            break;
    }
}

void CoordinatorActions::startEnrolment(const std::string& code, const std::string& hostName,
                                        bool forceAllowed) {
    if (auto c = coordinator_.lock()) {
        c->startEnrolment(code, hostName, forceAllowed);
    }
}

namespace {

// Adapts a Done that takes optional text into the coordinator's SettingsDone that takes an
// ErrorPtr. A null error becomes nullopt; any other error becomes describeError's text. An empty
// Done is tolerated, and the answer is then discarded.
SessionCoordinator::SettingsDone described(ScreenActions::Done done) {
    return [done = std::move(done)](ErrorPtr error) {
        if (done) {
            done(error ? std::optional<std::string>(describeError(error)) : std::nullopt);
        }
    };
}

}  // namespace

// When the coordinator is gone, done is never moved on or called, so the window receives no answer
// to this request.
void CoordinatorActions::setForceAllowed(bool allowed, Done done) {
    if (auto c = coordinator_.lock()) {
        c->setForceAllowed(allowed, described(std::move(done)));
    }
}

void CoordinatorActions::unenrol(Done done) {
    if (auto c = coordinator_.lock()) {
        c->unenrol(described(std::move(done)));
    }
}

}  // namespace vazodizovo
