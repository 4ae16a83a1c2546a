#pragma once
// Owns the application's state and the enrolment progress, creates and drives the session's
// runtime and the enrolment ceremony, polls the permissions, and offers what the screens'
// buttons call. Used on the main thread only: everything that happens elsewhere (runtime events,
// ceremony callbacks, probe results, signals) comes back through `deliver`.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/coordinator/enrolment_progress.hpp"
#include "app/coordinator/handles.hpp"
#include "app/coordinator/session_state.hpp"
#include "core/identity/enrolment_record.hpp"
#include "core/identity/host_identity.hpp"
#include "core/identity/keychain_policy.hpp"

namespace vazodizovo {

class SessionTerminator;
class Worker;
class Ticker;

class SessionCoordinator : public std::enable_shared_from_this<SessionCoordinator> {
  public:
    using Task = std::function<void()>;
    // Stops a repeating timer.
    using CancelTimer = std::function<void()>;

    struct Dependencies {
        // None when no keychain can hold an identity: the host then never counts as enrolled.
        std::shared_ptr<HostIdentity> identity;
        KeychainMode keychainMode = KeychainMode::dataProtection();
        MakeRuntime makeRuntime;
        MakeCeremony makeCeremony;
        std::function<PermissionsSnapshot()> probePermissions;
        std::function<bool()> probeSecureInput;
        // May block: run off the main thread.
        std::function<bool()> probeCapture;
        std::function<Date()> clock = &Date::now;
        // Runs work on the main thread, later (the front end's event loop).
        std::function<void(Task)> deliver;
        // Runs work that may block, off the main thread, in order. Left empty: a thread of the
        // coordinator's own.
        std::function<void(Task)> runAsync;
        // Calls `tick` on the main thread at once, then every `interval` seconds. Left empty: a
        // timer thread whose ticks go through `deliver`.
        std::function<CancelTimer(double interval, Task tick)> startTimer;

        // Replaceable actions.
        std::function<void()> askScreenRecording;
        std::function<void()> askAccessibility;
        std::function<void()> openScreenRecordingSettings;
        std::function<void()> openAccessibilitySettings;
        std::function<void()> quit;
        std::function<void()> relaunch;
        // Runs once the machine is restored after a termination signal. Left empty: the process
        // ends with status 128 + the signal.
        std::function<void(int signal)> exitAfterSignal;
        // A termination signal arrived: the process ends once the machine is restored, so what
        // is shown from now on offers nothing to choose. Called at once, on the signal queue's
        // thread, before the session is told.
        std::function<void()> leavingAfterSignal;
    };

    // How long the signal path waits for the session to close before leaving anyway.
    static constexpr std::chrono::milliseconds kShutdownWait{5000};
    // How long a shutdown waits for an enrolment being completed: longer than the service's
    // own time-out and the keychain's, so that the confirmation ends on its own first.
    static constexpr std::chrono::milliseconds kConfirmationWait{90000};

    static std::shared_ptr<SessionCoordinator> create(Dependencies dependencies);
    ~SessionCoordinator();
    SessionCoordinator(const SessionCoordinator&) = delete;
    SessionCoordinator& operator=(const SessionCoordinator&) = delete;

    // Published values.
    const SessionState& state() const noexcept { return state_; }
    Date now() const noexcept { return now_; }
    const EnrolmentProgress& enrolment() const noexcept { return enrolment_; }
    const EnrolmentState& enrolmentState() const noexcept { return enrolmentState_; }
    const KeychainMode& keychainMode() const noexcept { return d_.keychainMode; }
    const EnrolmentSettingsChange& settingsChange() const noexcept { return settingsChange_; }
    // Called on the main thread after any published value changed.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // Replaceable actions, set by the shell.
    void setQuit(std::function<void()> quit) { d_.quit = std::move(quit); }
    void setRelaunch(std::function<void()> relaunch) { d_.relaunch = std::move(relaunch); }
    void setExitAfterSignal(std::function<void(int)> exit) { d_.exitAfterSignal = std::move(exit); }
    // Set before armTerminationSignals().
    void setLeavingAfterSignal(std::function<void()> leaving) {
        d_.leavingAfterSignal = std::move(leaving);
    }
    void quit();
    void relaunch();

    // The screens' operations.
    void requestSession();
    void stop();
    void confirmFingerprint();
    void refuseFingerprint();
    void grantScreenRecording();
    void grantAccessibility();

    void startPolling(double interval);
    void stopPolling();
    void poll();

    void startEnrolment(const std::string& code, const std::string& hostName, bool forceAllowed);
    void confirmEnrolment();
    void refuseEnrolment();
    // Aborts a running ceremony; in any case the progress goes back to idle (also what
    // "Terminer" and "Revenir" do).
    void cancelEnrolment();
    // Receives null on success, the error otherwise (the screen shows it); on the main thread.
    using SettingsDone = std::function<void(ErrorPtr)>;
    // Both write to the keychain off the main thread; `settingsChange` tells the screens
    // meanwhile, and the stored enrolment is read again before `done` runs. Ignored while another
    // change is being written.
    void unenrol(SettingsDone done = {});
    void setForceAllowed(bool value, SettingsDone done = {});
    // Reads the stored enrolment again (blocks on the keychain).
    void refreshEnrolmentState();

    void armTerminationSignals();
    void shutdownForTermination();
    // The signal path itself: the session shut down, then exitAfterSignal(signal).
    void terminateAfterSignal(int signal);

    bool hasRuntime() const noexcept { return runtime_ != nullptr; }
    // The permissions were probed and, when the screen may be recorded, the capture probe has
    // answered: until then the welcome screen's permission lines would be provisional.
    bool permissionsSettled() const noexcept;
    // The person confirmed the enrolment's words and its completion has not ended yet.
    bool confirmingEnrolment() const noexcept { return confirmingEnrolment_; }
    bool captureProbeInFlight() const noexcept { return captureProbeInFlight_; }
    std::optional<bool> captureProbedFor() const noexcept { return captureProbedFor_; }

  private:
    struct Token {};

  public:
    SessionCoordinator(Token, Dependencies dependencies);

  private:
    void apply(const SessionInput& input);
    void changed();
    void async(Task task);
    void onMain(std::function<void(SessionCoordinator&)> work);
    void adoptRuntime(unsigned generation, std::shared_ptr<RuntimeHandle> runtime);
    void setRuntime(std::shared_ptr<RuntimeHandle> runtime);
    void failEnrolment(const ErrorPtr& error);
    void changeSettings(EnrolmentSettingsChange change, std::function<void(HostIdentity&)> write,
                        SettingsDone done);
    void waitForConfirmation();
    bool isCurrentCeremony(unsigned generation) const {
        return ceremony_ && generation == ceremonyGeneration_;
    }

    Dependencies d_;
    std::unique_ptr<Worker> worker_;
    std::function<void()> onChange_;

    SessionState state_;
    Date now_;
    EnrolmentProgress enrolment_;
    EnrolmentState enrolmentState_ = EnrolmentState::notEnrolled();
    EnrolmentSettingsChange settingsChange_;

    std::shared_ptr<RuntimeHandle> runtime_;
    unsigned sessionGeneration_ = 0;
    // Claimed by whichever comes first: the runtime's start, or a stop before it.
    std::shared_ptr<std::atomic<bool>> startClaim_;
    std::shared_ptr<CeremonyHandle> ceremony_;
    unsigned ceremonyGeneration_ = 0;
    bool confirmingEnrolment_ = false;
    // Set by the worker once confirm() returned; a shutdown waits for it.
    struct Confirmation {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<Confirmation> confirmation_;
    // Support lines of the running enrolment, kept for its last screen.
    std::vector<std::string> enrolmentNotes_;
    bool polled_ = false;
    std::shared_ptr<SessionTerminator> terminator_;
    CancelTimer pollTimer_;
    bool captureProbeInFlight_ = false;
    std::optional<bool> captureProbedFor_;

    // The runtime as the signal queue sees it (the only state read off the main thread).
    mutable std::mutex signalMutex_;
    std::shared_ptr<RuntimeHandle> signalTarget_;
};

}  // namespace vazodizovo
