/*
 * Turns the coordinator's published values into one ScreenModel. snapshotOf copies those values
 * out of the coordinator. buildScreen then fills the pill, its dot and the banners, picks the body
 * and pinned builders by phase, slips in a refused-forced panel and sets the stop button. As its
 * last step it rewrites every text into the platform's words. texts() flattens a finished model
 * into reading order for checks and the printed dump.
 */
#include "app/coordinator/screen_model.hpp"

#include "app/coordinator/screen_parts.hpp"
#include "app/coordinator/session_coordinator.hpp"
#include "core/support/platform_words.hpp"

namespace vazodizovo {

namespace {

// Every text of the screen, the runtime's and the core's included, in this system's words.
void inPlatformWords(ScreenModel& m, PlatformWords::Platform platform) {
    // Each string is replaced in place by its adapted form. A field's value is what the person
    // typed and is left untouched.
    auto adapt = [platform](std::string& t) { t = PlatformWords::adapt(std::move(t), platform); };
    adapt(m.pillText);
    for (auto& b : m.banners) {
        adapt(b.title);
        adapt(b.message);
        adapt(b.actionLabel);
    }
    // Body and pinned blocks get the same treatment by walking a list of pointers to both vectors.
    for (auto* list : {&m.body, &m.pinned}) {
        for (auto& b : *list) {
            adapt(b.title);
            for (auto& line : b.lines) {
                adapt(line);
            }
            adapt(b.buttonLabel);
            adapt(b.help);
            adapt(b.placeholder);
        }
    }
    adapt(m.stop.label);
    adapt(m.stop.caption);
    adapt(m.stop.help);
}

}  // namespace

std::vector<std::string> ScreenModel::texts() const {
    // The pill text always comes first, even when empty. Every other string is added only when it
    // is not empty.
    std::vector<std::string> out{pillText};
    auto add = [&out](const std::string& t) {
        if (!t.empty()) {
            out.push_back(t);
        }
    };
    for (const auto& b : banners) {
        add(b.title);
        add(b.message);
        add(b.actionLabel);
    }
    for (const auto* list : {&body, &pinned}) {
        for (const auto& b : *list) {
            add(b.title);
            // A disclosure's lines count only while it is unfolded (checked). Every other kind
            // always contributes its lines. Placeholders and field values never appear in the
            // list.
            if (b.kind != Block::Kind::disclosure || b.checked) {
                for (const auto& l : b.lines) {
                    add(l);
                }
            }
            add(b.buttonLabel);
            add(b.help);
        }
    }
    add(stop.label);
    add(stop.caption);
    return out;
}

// The values are listed in the order of ScreenSnapshot's fields, since aggregate initialization
// assigns them by position.
ScreenSnapshot snapshotOf(const SessionCoordinator& coordinator) {
    return {coordinator.state(),
            coordinator.now(),
            coordinator.enrolment(),
            coordinator.enrolmentState(),
            coordinator.keychainMode(),
            coordinator.settingsChange(),
            coordinator.permissionsSettled()};
}

ScreenModel buildScreen(const ScreenSnapshot& published, const ScreenViewState& view,
                        PlatformWords::Platform platform) {
    // ScreenInputs holds references into published and view, so it is valid only while those
    // outlive it, as they do for this call.
    const screens::ScreenInputs in{published.state,
                                   published.now,
                                   published.enrolment,
                                   published.enrolmentState,
                                   published.keychainMode,
                                   published.settingsChange,
                                   published.permissionsSettled,
                                   view,
                                   platform};
    const auto& s = in.state;
    ScreenModel m;
    m.pillText = std::string(StatusPill::text(s.phase));
    m.dot = StatusPill::dot(s.phase, s.isScreenShared());
    m.banners = screens::banners(in);
    // Only the welcome and comparingFingerprint builders also fill the pinned choices. Every other
    // phase leaves pinned empty.
    switch (s.phase) {
        case SessionPhase::welcome:
            screens::welcome(in, m.body, m.pinned);
            break;
        case SessionPhase::starting:
            screens::starting(m.body);
            break;
        case SessionPhase::waitingForOperator:
            // An enrolled host waits without a code to read. Otherwise the session code and its
            // countdown are shown.
            if (s.waitsAsEnrolledHost()) {
                screens::enrolledWaiting(m.body);
            } else {
                screens::sessionCode(in, m.body);
            }
            break;
        case SessionPhase::comparingFingerprint:
            screens::consentGate(in, m.body, m.pinned);
            break;
        case SessionPhase::sharing:
            screens::sharing(in, m.body);
            break;
        case SessionPhase::reconnecting:
            screens::reconnecting(in, m.body);
            break;
        case SessionPhase::stopping:
            screens::stopping(m.body);
            break;
        case SessionPhase::ended:
            screens::ended(in, m.body);
            break;
    }
    // A refused forced attempt does not change the phase: whatever screen is up tells of it.
    if (s.isAlive() && s.phase != SessionPhase::stopping) {
        // The panel goes right after the first block, usually the title, or first if the body is
        // empty. For example, a sharing body of [headline, text] becomes [headline, panel, text].
        if (auto refused = screens::refusedForcedPanel(s)) {
            m.body.insert(m.body.begin() + (m.body.empty() ? 0 : 1), std::move(*refused));
        }
    }
    m.stop.label = std::string(StopButton::label(s.phase));
    m.stop.caption = std::string(StopButton::caption(s.phase));
    m.stop.help = std::string(StopButton::help);
    // On the welcome screen this gives quit and a button that is not red. During sharing it gives
    // stop and a red button.
    m.stop.action = StopButton::stopsSession(s.phase) ? ScreenAction::stop : ScreenAction::quit;
    m.stop.enabled = StopButton::isEnabled(s.phase);
    m.stop.red = StopButton::stopsSession(s.phase);
    // This runs last so that every text, banners and core-provided lines included, is already in
    // place when it is adapted.
    inPlatformWords(m, platform);
    return m;
}

}  // namespace vazodizovo
