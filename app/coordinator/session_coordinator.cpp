/*
 * Owns the session's state and drives its runtime from the main thread. Every change goes through
 * apply, which reads the clock, updates SessionState and calls onChange. Blocking work (making and
 * starting the runtime, the capture probe) runs through async, and its results return through
 * onMain. onMain posts to deliver and runs only if the coordinator still exists. Each request
 * increments sessionGeneration_, and callbacks carrying an older generation are dropped. A shared
 * atomic claim settles whether a runtime's start or a stop comes first, and termination signals
 * take the runtime out under signalMutex_ before finishing on the main thread.
 */
#include "app/coordinator/session_coordinator.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/coordinator/worker.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/runtime/terminator.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

// The status follows the shell convention 128 + signal, so SIGTERM (15 on macOS) exits with 143;
// _Exit runs no atexit handlers or destructors, so buffered output is flushed by hand first.
void exitWithSignalStatus(int signal) {
    std::fflush(nullptr);
    std::_Exit(128 + signal);
}

}  // namespace

// make_shared puts the coordinator under a shared_ptr, so weak_from_this works in every later
// callback; the stored enrolment is read once, blocking on the keychain, before the caller
// receives it.
std::shared_ptr<SessionCoordinator> SessionCoordinator::create(Dependencies dependencies) {
    auto coordinator = std::make_shared<SessionCoordinator>(Token{}, std::move(dependencies));
    coordinator->refreshEnrolmentState();
    return coordinator;
}

SessionCoordinator::SessionCoordinator(Token, Dependencies dependencies)
    : d_(std::move(dependencies)) {
    // The private worker exists only when no runAsync was injected, since async uses one or the
    // other.
    if (!d_.runAsync) {
        worker_ = std::make_unique<Worker>();
    }
    // apply and poll call the clock unconditionally, so an empty one falls back to Date::now.
    if (!d_.clock) {
        d_.clock = &Date::now;
    }
    now_ = d_.clock();
}

// Polling stops first so no tick reaches a coordinator being destroyed, and the terminator is
// disarmed so no signal callback starts now.
SessionCoordinator::~SessionCoordinator() {
    stopPolling();
    if (terminator_) {
        terminator_->disarm();
    }
    // The worker joins here, after its queued tasks ran; they hold the coordinator weakly.
    worker_.reset();
}

void SessionCoordinator::changed() {
    if (onChange_) {
        onChange_();
    }
}

// now_ is refreshed with each change, so the published date matches the state it was applied at.
void SessionCoordinator::apply(const SessionInput& input) {
    now_ = d_.clock();
    state_.apply(input, now_);
    changed();
}

void SessionCoordinator::async(Task task) {
    if (d_.runAsync) {
        d_.runAsync(std::move(task));
    } else {
        worker_->post(std::move(task));
    }
}

// deliver must be set: it is called unconditionally; the weak pointer turns work posted before
// destruction into a no-op.
void SessionCoordinator::onMain(std::function<void(SessionCoordinator&)> work) {
    d_.deliver([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) {
            work(*self);
        }
    });
}

void SessionCoordinator::quit() {
    if (d_.quit) {
        d_.quit();
    }
}

void SessionCoordinator::relaunch() {
    if (d_.relaunch) {
        d_.relaunch();
    }
}

// Sessions ------------------------------------------------------------------------------------

void SessionCoordinator::requestSession() {
    // A request is only taken from welcome or ended; while a session is alive (starting through
    // stopping) the button does nothing.
    if (state_.phase != SessionPhase::welcome && state_.phase != SessionPhase::ended) {
        return;
    }
    // Bumping the generation first makes every pending callback of the previous request stale;
    // setRuntime(nullptr) drops the previous runtime and its start claim.
    const unsigned generation = ++sessionGeneration_;
    setRuntime(nullptr);
    apply(inputs::SessionRequested{});
    // Every session's support details say which keychain this machine uses.
    apply(inputs::Noted{d_.keychainMode.summary()});

    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    // Callable from any thread (event sink, consent callback, worker); the generation is compared
    // on the main thread when the input lands, not when it is sent, because a newer request may be
    // made in between.
    auto deliverInput = [weak, generation](SessionInput input) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->onMain([generation, input = std::move(input)](SessionCoordinator& c) {
            // A runtime of an earlier request no longer speaks for the screen.
            if (generation == c.sessionGeneration_) {
                c.apply(input);
            }
        });
    };
    EventSink sink = [deliverInput](const SessionEvent& event) {
        deliverInput(inputs::Runtime{event});
    };
    auto makeRuntime = d_.makeRuntime;
    // Making the runtime may block, so it happens off the main thread; makeRuntime is copied out
    // of d_ so the task never reads d_ there.
    async([weak, generation, sink, deliverInput, makeRuntime] {
        std::shared_ptr<RuntimeHandle> runtime;
        try {
            // A missing factory goes through the same StartFailed path as a throwing one, which
            // ends the session with a start-failure message.
            if (!makeRuntime) {
                throw Error("aucune fabrique de séance n'est branchée");
            }
            runtime = makeRuntime(sink);
        } catch (...) {
            deliverInput(inputs::StartFailed{std::current_exception()});
            return;
        }
        // The consent callback is wired before the runtime is handed back, hence before start() in
        // adoptRuntime, so no consent request can arrive unwired.
        runtime->setOnConsentRequested([deliverInput](const std::string& words) {
            deliverInput(inputs::ConsentRequested{words});
        });
        if (auto self = weak.lock()) {
            self->onMain([generation, runtime](SessionCoordinator& c) {
                c.adoptRuntime(generation, runtime);
            });
        }
    });
}

void SessionCoordinator::adoptRuntime(unsigned generation, std::shared_ptr<RuntimeHandle> runtime) {
    if (generation != sessionGeneration_) {
        return;  // never started: dropping it is enough
    }
    // A stop during creation already moved the phase to stopping; the runtime is never adopted and
    // simply dropped, and a synthetic closedByClient ending brings the screen to ended.
    if (state_.phase == SessionPhase::stopping || state_.phase == SessionPhase::ended) {
        // Stopped while the runtime was being made: nothing was connected, nothing to restore.
        const auto ending = std::make_shared<const SessionEnding>(SessionEnding::closedByClient());
        apply(inputs::Runtime{events::SessionEnded{ending, false, false}});
        return;
    }
    setRuntime(runtime);
    // stop() and the start task both exchange this flag, and only the first sees false. Stop
    // first: stop returns early, and the task sees true and ends the session as closed by the
    // client. Task first: stop sees true and calls refuseFingerprint on the started runtime.
    auto claim = std::make_shared<std::atomic<bool>>(false);
    startClaim_ = claim;
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    async([weak, generation, runtime, claim] {
        if (claim->exchange(true)) {
            // Stopped before it ever connected: nothing to restore, nothing to close.
            if (auto self = weak.lock()) {
                self->onMain([generation](SessionCoordinator& c) {
                    if (generation == c.sessionGeneration_) {
                        const auto ending =
                            std::make_shared<const SessionEnding>(SessionEnding::closedByClient());
                        c.apply(inputs::Runtime{events::SessionEnded{ending, false, false}});
                    }
                });
            }
            return;
        }
        try {
            // start() may block; a throw is reported as StartFailed only if no newer request
            // replaced this one.
            runtime->start();
        } catch (...) {
            auto error = std::current_exception();
            if (auto self = weak.lock()) {
                self->onMain([generation, error](SessionCoordinator& c) {
                    if (generation == c.sessionGeneration_) {
                        c.apply(inputs::StartFailed{error});
                    }
                });
            }
        }
    });
}

// signalTarget_ is the only copy the signal thread reads, so it changes under the mutex; the start
// claim belonged to the previous runtime and is cleared with it.
void SessionCoordinator::setRuntime(std::shared_ptr<RuntimeHandle> runtime) {
    runtime_ = runtime;
    startClaim_.reset();
    std::lock_guard lock(signalMutex_);
    signalTarget_ = std::move(runtime);
}

void SessionCoordinator::stop() {
    // Read before apply: the runtime is only told when a session was alive and one has been
    // adopted; during creation adoptRuntime sees the stopping phase instead.
    const bool alive = state_.isAlive();
    apply(inputs::StopRequested{});
    if (!alive || !runtime_) {
        return;
    }
    if (startClaim_ && !startClaim_->exchange(true)) {
        return;  // its start is skipped and the session ends there
    }
    // A started session is closed through the runtime's refusal path.
    runtime_->refuseFingerprint();
}

void SessionCoordinator::confirmFingerprint() {
    if (runtime_) {
        runtime_->confirmFingerprint();
    }
}

// Refusing the words is handled exactly as a stop.
void SessionCoordinator::refuseFingerprint() {
    stop();
}

// The system prompt comes first, then the settings page; either dependency may be empty.
void SessionCoordinator::grantScreenRecording() {
    if (d_.askScreenRecording) {
        d_.askScreenRecording();
    }
    if (d_.openScreenRecordingSettings) {
        d_.openScreenRecordingSettings();
    }
}

void SessionCoordinator::grantAccessibility() {
    if (d_.askAccessibility) {
        d_.askAccessibility();
    }
}

// Polling -------------------------------------------------------------------------------------

void SessionCoordinator::startPolling(double interval) {
    // Restarting replaces any running timer rather than adding a second one.
    stopPolling();
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    Task tick = [weak] {
        if (auto self = weak.lock()) {
            self->poll();
        }
    };
    // An injected timer wins; otherwise a Ticker thread posts each tick through deliver so poll
    // still runs on the main thread, and the Ticker lives only as long as the cancel closure holds
    // it.
    if (d_.startTimer) {
        pollTimer_ = d_.startTimer(interval, std::move(tick));
        return;
    }
    auto deliver = d_.deliver;
    auto ticker = std::make_shared<Ticker>(interval, [deliver, tick] { deliver(tick); });
    pollTimer_ = [ticker] { ticker->cancel(); };
}

void SessionCoordinator::stopPolling() {
    if (pollTimer_) {
        // The closure is moved out and the member cleared before calling it, so a cancel that
        // re-enters stopPolling finds nothing to cancel.
        auto cancel = std::move(pollTimer_);
        pollTimer_ = nullptr;
        cancel();
    }
}

bool SessionCoordinator::permissionsSettled() const noexcept {
    // Example: screen recording granted, a probe configured and no answer yet gives false; screen
    // recording denied gives true after the first poll, since no probe is awaited.
    return polled_ &&
           !(state_.permissions.screenRecording && d_.probeCapture && captureProbedFor_ != true);
}

void SessionCoordinator::poll() {
    now_ = d_.clock();
    polled_ = true;
    const auto permissions = d_.probePermissions ? d_.probePermissions() : PermissionsSnapshot{};
    // The secure-input probe grabs the keyboard for an instant: only while the screen is shared.
    const bool secure = state_.isScreenShared() && d_.probeSecureInput && d_.probeSecureInput();
    // The earlier capture answer is kept while the permission holds; a revoked permission clears
    // both the answer and captureProbedFor_, so a later grant probes again.
    bool answer = state_.screenCaptureAnswers;
    if (!permissions.screenRecording) {
        captureProbedFor_.reset();
        answer = false;
    }
    apply(inputs::Probed{permissions, answer, secure});

    // At most one probe runs at a time, and once it answered it is not repeated until the
    // permission is revoked.
    if (permissions.screenRecording && captureProbedFor_ != true && !captureProbeInFlight_ &&
        d_.probeCapture) {
        captureProbeInFlight_ = true;
        std::weak_ptr<SessionCoordinator> weak = weak_from_this();
        auto probe = d_.probeCapture;
        async([weak, probe] {
            bool result = false;
            try {
                // A throwing probe counts as capture not answering.
                result = probe();
            } catch (...) {
                result = false;
            }
            if (auto self = weak.lock()) {
                self->onMain([result](SessionCoordinator& c) {
                    // Permissions and secure input are probed again on the main thread, so the
                    // applied snapshot is current rather than the one from before the probe.
                    c.captureProbeInFlight_ = false;
                    c.captureProbedFor_ = true;
                    const auto again =
                        c.d_.probePermissions ? c.d_.probePermissions() : PermissionsSnapshot{};
                    const bool secureAgain = c.state_.isScreenShared() && c.d_.probeSecureInput &&
                                             c.d_.probeSecureInput();
                    c.apply(inputs::Probed{again, result, secureAgain});
                });
            }
        });
    }
}

// Termination ---------------------------------------------------------------------------------

void SessionCoordinator::armTerminationSignals() {
    // Arming twice would install a second handler; the first one stays.
    if (terminator_) {
        return;
    }
    std::weak_ptr<SessionCoordinator> weak = weak_from_this();
    terminator_ = SessionTerminator::create([weak](int signal, const std::string&) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // Runs on the signal queue's thread, before the runtime is told, so the screen stops
        // offering choices at once.
        if (self->d_.leavingAfterSignal) {
            self->d_.leavingAfterSignal();
        }
        // Start putting the machine back at once, from the signal queue (this does not block);
        // the wait and the exit happen on the main thread.
        std::shared_ptr<RuntimeHandle> runtime;
        {
            // Moving the runtime out under the mutex lets only one of the signal path or
            // shutdownForTermination terminate it; the other finds null.
            std::lock_guard lock(self->signalMutex_);
            runtime = std::move(self->signalTarget_);
            self->signalTarget_.reset();
        }
        if (runtime) {
            runtime->terminateForSignal();
        }
        // The blocking wait runs on the main thread with polling stopped, so no poll is applied
        // while the machine is being restored.
        self->onMain([signal, runtime](SessionCoordinator& c) {
            c.stopPolling();
            if (runtime) {
                runtime->waitUntilClosed(kShutdownWait);
            }
            c.terminateAfterSignal(signal);
        });
    });
    // Only SIGINT and SIGTERM are handled this way.
    terminator_->arm({SIGINT, SIGTERM});
}

void SessionCoordinator::shutdownForTermination() {
    stopPolling();
    // An enrolment being completed finishes first (bounded by its own time-outs): cut short,
    // a key could be pinned by the service and never stored here, or stored and never shown.
    waitForConfirmation();
    std::shared_ptr<RuntimeHandle> runtime;
    {
        std::lock_guard lock(signalMutex_);
        runtime = std::move(signalTarget_);
        signalTarget_.reset();
    }
    // The wait is bounded by kShutdownWait (5 s); past that the shutdown goes on anyway.
    if (runtime) {
        runtime->terminateForSignal();
        runtime->waitUntilClosed(kShutdownWait);
    }
}

void SessionCoordinator::terminateAfterSignal(int signal) {
    // Shuts down whatever the signal queue did not already (nothing when it did).
    shutdownForTermination();
    // An injected exit replaces the default 128 + signal status.
    if (d_.exitAfterSignal) {
        d_.exitAfterSignal(signal);
    } else {
        exitWithSignalStatus(signal);
    }
}

}  // namespace vazodizovo
