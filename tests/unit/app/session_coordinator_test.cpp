/*
 * Drives a SessionCoordinator through fake runtime and ceremony handles, with two hand-run queues
 * standing for the main thread's loop (deliver) and background work (runAsync), so each test
 * chooses when queued work runs. The fixture's lambdas read its fields at call time, so a test
 * steers the coordinator by changing permissions, clock, errors or fakes between steps and then
 * calling settle(). The tests cover the session phases, permission polling, the enrolment
 * ceremony, settings changes and termination on a signal. The last tests use real threads: a
 * keychain held on a semaphore and a condition-variable main queue show that blocking work neither
 * stops the loop nor is cut short by an exit.
 */
#include "app/coordinator/session_coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <semaphore>
#include <thread>

#include "app/coordinator/screen_model.hpp"
#include "core/identity/enrolment_failure.hpp"
#include "core/identity/secret_store.hpp"
#include "core/runtime/session_ending.hpp"
#include "tests/support/fingerprint_phrase.hpp"

namespace vazodizovo {
namespace {

using ::vazodizovo::testing::fingerprintPhrase;

using P = SessionPhase;

// Work queued for "later": the main thread's loop, or the background.
struct ManualQueue {
    std::deque<std::function<void()>> tasks;
    void post(std::function<void()> task) { tasks.push_back(std::move(task)); }
    // Runs tasks in the order posted until the deque is empty, including tasks posted by tasks
    // during this drain; for example, a task A that posts B makes drain return 2, and settle
    // relies on a non-zero count to try another pass.
    int drain() {
        int n = 0;
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
            ++n;
        }
        return n;
    }
};

// Records each call's name in calls so tests can check order, and keeps the sink the coordinator
// handed to makeRuntime so tests can inject events as if the runtime sent them.
struct FakeRuntime final : RuntimeHandle {
    EventSink sink;
    std::function<void(const std::string&)> onConsent;
    std::vector<std::string> calls;
    ErrorPtr startError;
    void setOnConsentRequested(std::function<void(const std::string&)> h) override {
        onConsent = std::move(h);
    }
    void start() override {
        calls.push_back("start");
        // The call is recorded before the rethrow, so "start" appears in calls even when the start
        // fails.
        if (startError) {
            std::rethrow_exception(startError);
        }
    }
    void confirmFingerprint() override { calls.push_back("confirm"); }
    void refuseFingerprint() override { calls.push_back("refuse"); }
    // Emits MachineRestored with one released key synchronously through the sink; the termination
    // test reads releasedKeys == 1 once this has been delivered.
    void terminateForSignal() override {
        calls.push_back("terminate");
        if (sink) {
            sink(events::MachineRestored{1, true});
        }
    }
    // Reports the runtime closed at once, so a termination never waits on the fake.
    bool waitUntilClosed(std::chrono::milliseconds) override {
        calls.push_back("wait");
        return true;
    }
};

// The confirmation's outcome comes from confirmResult, which tests set to enrol the identity, fire
// the stored callbacks, throw, or block on another thread.
struct FakeCeremony final : CeremonyHandle {
    std::function<void(const std::string&)> onSession;
    std::function<void(const std::string&, const std::string&)> onPaired;
    std::function<void(ErrorPtr)> onClosed;
    std::vector<std::string> calls;
    std::function<EnrolmentRecord()> confirmResult;
    void setOnSession(std::function<void(const std::string&)> h) override { onSession = h; }
    void setOnPaired(std::function<void(const std::string&, const std::string&)> h) override {
        onPaired = h;
    }
    void setOnClosed(std::function<void(ErrorPtr)> h) override { onClosed = h; }
    void setOnWarn(std::function<void(const std::string&)> h) override { onWarn = h; }
    std::function<void(const std::string&)> onWarn;
    void start() override { calls.push_back("start"); }
    EnrolmentRecord confirm() override {
        calls.push_back("confirm");
        return confirmResult();
    }
    void refuse() override { calls.push_back("refuse"); }
    void cancel() override { calls.push_back("cancel"); }
};

// Lambdas built by deps() capture this, so every field here is read when the coordinator calls,
// not when it is created.
class CoordinatorTest : public ::testing::Test {
  protected:
    ManualQueue main;
    ManualQueue background;
    // Fixed time 100; a code lasting 300 then expires at 400.
    Date clock{100};
    PermissionsSnapshot permissions{true, true};
    bool secureInput = false;
    bool captureAnswers = true;
    int captureProbes = 0;
    // makeRuntime returns whatever this points to at that moment, so replacing it gives the next
    // session a fresh fake with empty calls.
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
    ErrorPtr makeError;
    // Replaced between enrolment attempts in the same way, so each attempt has its own calls and
    // callbacks.
    std::shared_ptr<FakeCeremony> ceremony = std::make_shared<FakeCeremony>();
    std::vector<std::string> ceremonyArgs;
    std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<HostIdentity> identity = std::make_shared<HostIdentity>(store);
    std::vector<int> exits;
    int ticks = 0;

    // Defaults to the data-protection keychain; one test passes an unavailable mode to see
    // enrolment refused.
    SessionCoordinator::Dependencies deps(KeychainMode mode = KeychainMode::dataProtection()) {
        SessionCoordinator::Dependencies d;
        d.identity = identity;
        d.keychainMode = mode;
        // A set makeError is rethrown to stand for a tunnel that cannot be opened; otherwise the
        // coordinator's sink is stored in the shared fake so events can be injected.
        d.makeRuntime = [this](EventSink sink) -> std::shared_ptr<RuntimeHandle> {
            if (makeError) {
                std::rethrow_exception(makeError);
            }
            runtime->sink = std::move(sink);
            return runtime;
        };
        d.makeCeremony = [this](const std::string& code, const std::string& name,
                                bool force) -> std::shared_ptr<CeremonyHandle> {
            // The force flag is stored as "oui" or "non" so the arguments compare as one string
            // vector.
            ceremonyArgs = {code, name, force ? "oui" : "non"};
            return ceremony;
        };
        d.probePermissions = [this] { return permissions; };
        d.probeSecureInput = [this] { return secureInput; };
        d.probeCapture = [this] {
            ++captureProbes;
            return captureAnswers;
        };
        d.clock = [this] { return clock; };
        d.deliver = [this](std::function<void()> t) { main.post(std::move(t)); };
        d.runAsync = [this](std::function<void()> t) { background.post(std::move(t)); };
        // Runs the tick once at once and counts live timers, ignoring the interval; the returned
        // cancel lowers the count, so ticks == 0 shows the coordinator cancelled its timer.
        d.startTimer = [this](double, std::function<void()> tick) {
            ++ticks;
            tick();
            return [this] { --ticks; };
        };
        d.exitAfterSignal = [this](int s) { exits.push_back(s); };
        return d;
    }

    // Declared after every field it uses, so the language initialises those fields before deps()
    // runs here.
    std::shared_ptr<SessionCoordinator> c = SessionCoordinator::create(deps());

    // Both queues are drained on each pass, since background work posts to the main queue and main
    // work may queue background work; the loop stops on the first pass where nothing ran.
    void settle() {
        while (background.drain() + main.drain() > 0) {
        }
    }
    // The sink may hand work to deliver, so the event only takes effect after settling.
    void event(SessionEvent e) {
        runtime->sink(e);
        settle();
    }
    // Walks the usual path: request, make and start the runtime, code ready, consent with a
    // fingerprint, confirm, sharing started.
    void toSharing() {
        c->requestSession();
        settle();
        event(events::SessionCodeReady{"123456", 300, "s1"});
        runtime->onConsent(fingerprintPhrase(0x0123456789AB));
        settle();
        c->confirmFingerprint();
        event(events::SharingStarted{});
    }
};

TEST_F(CoordinatorTest, ASessionRunsFromRequestToSharing) {
    c->requestSession();
    EXPECT_EQ(c->state().phase, P::starting);
    EXPECT_FALSE(c->hasRuntime()) << "the runtime is made off the main thread";
    settle();
    EXPECT_TRUE(c->hasRuntime());
    EXPECT_EQ(runtime->calls, std::vector<std::string>{"start"});

    event(events::SessionCodeReady{"123456", 300, "s1"});
    EXPECT_EQ(c->state().phase, P::waitingForOperator);
    // clock 100 plus the code's 300 gives an expiry of 400.
    EXPECT_EQ(c->state().codeExpiry, Date{400});

    runtime->onConsent(fingerprintPhrase(0x0123456789AB));
    EXPECT_EQ(c->state().phase, P::waitingForOperator) << "consent arrives through deliver";
    settle();
    EXPECT_EQ(c->state().phase, P::comparingFingerprint);
    EXPECT_EQ(c->state().fingerprint, fingerprintPhrase(0x0123456789AB));

    c->confirmFingerprint();
    event(events::SharingStarted{});
    EXPECT_EQ(c->state().phase, P::sharing);
    // confirmFingerprint is forwarded to the runtime and nothing else is called.
    EXPECT_EQ(runtime->calls, (std::vector<std::string>{"start", "confirm"}));

    // Only welcome and ended accept a new request.
    c->requestSession();
    EXPECT_EQ(c->state().phase, P::sharing);
}

// Stopping a shared session asks the runtime to refuse and only reaches ended when the
// SessionEnded event arrives.
TEST_F(CoordinatorTest, StopAndRefuseGoThroughTheRuntime) {
    toSharing();
    c->stop();
    EXPECT_EQ(c->state().phase, P::stopping);
    EXPECT_EQ(runtime->calls.back(), "refuse");
    event(events::SessionEnded{
        std::make_shared<const SessionEnding>(SessionEnding::closedByClient()), false, false});
    EXPECT_EQ(c->state().phase, P::ended);

    // Stop on an ended session changes nothing and calls nothing.
    const auto calls = runtime->calls.size();
    c->stop();
    EXPECT_EQ(c->state().phase, P::ended);
    EXPECT_EQ(runtime->calls.size(), calls);

    c->requestSession();
    settle();
    // The words are arbitrary; refusing them while comparing also goes to stopping through the
    // runtime's refuse.
    runtime->onConsent("w x y z");
    settle();
    c->refuseFingerprint();
    EXPECT_EQ(c->state().phase, P::stopping);
    EXPECT_EQ(runtime->calls.back(), "refuse");
}

// Two failure points, making the runtime and starting it, both end on the ended screen with the
// cause after "ouverture du tunnel impossible : ".
TEST_F(CoordinatorTest, StartFailuresBecomeTheEndedScreen) {
    makeError = std::make_exception_ptr(NetworkError("connexion refusée"));
    c->requestSession();
    settle();
    EXPECT_EQ(c->state().phase, P::ended);
    EXPECT_EQ(c->state().ended->technicalDetail,
              "ouverture du tunnel impossible : connexion refusée");
    EXPECT_FALSE(c->hasRuntime());

    // Making now succeeds, so the error comes from the runtime's start instead.
    makeError = nullptr;
    runtime->startError = std::make_exception_ptr(Error("HELLO impossible"));
    c->requestSession();
    settle();
    EXPECT_EQ(c->state().phase, P::ended);
    EXPECT_EQ(c->state().ended->technicalDetail,
              "ouverture du tunnel impossible : HELLO impossible");
}

// The stop comes before the background task that makes the runtime has run, so the runtime is
// never started and the session ends as closed by the client.
TEST_F(CoordinatorTest, AStopWhileTheRuntimeIsMadeNeverStartsIt) {
    c->requestSession();
    c->stop();
    EXPECT_EQ(c->state().phase, P::stopping);
    settle();
    EXPECT_TRUE(runtime->calls.empty());
    EXPECT_EQ(c->state().phase, P::ended);
    EXPECT_EQ(c->state().ended->message, SessionEnding::closedByClient().clientMessage());
}

TEST_F(CoordinatorTest, AStopBeforeTheRuntimeStartsSkipsTheStart) {
    c->requestSession();
    // Draining each queue once, instead of settling, stops between adopting the runtime and
    // running its queued start.
    background.drain();  // made
    main.drain();        // adopted; its start is queued
    c->stop();
    settle();
    EXPECT_TRUE(runtime->calls.empty()) << "neither started nor asked to refuse";
    EXPECT_EQ(c->state().phase, P::ended);
    EXPECT_EQ(c->state().ended->message, SessionEnding::closedByClient().clientMessage());
}

// The sink of the ended session is kept and fired after a new session began; the coordinator drops
// its event, so the new session stays in starting.
TEST_F(CoordinatorTest, EventsOfAnEarlierRuntimeAreIgnored) {
    toSharing();
    auto oldSink = runtime->sink;
    event(events::SessionEnded{std::make_shared<const SessionEnding>(SessionEnding::normal()),
                               false, false});
    runtime = std::make_shared<FakeRuntime>();
    c->requestSession();
    settle();
    oldSink(events::SharingStarted{});
    settle();
    EXPECT_EQ(c->state().phase, P::starting);
}

TEST_F(CoordinatorTest, PollingProbesOnceForEachGrant) {
    clock = Date{150};
    permissions = {false, false};
    // startPolling ticks once at once through the fake timer, so state already reflects clock 150
    // and the denied permissions.
    c->startPolling(1.0);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(c->now(), Date{150});
    EXPECT_EQ(c->state().permissions, (PermissionsSnapshot{false, false}));
    EXPECT_FALSE(c->captureProbeInFlight()) << "no capture probe without the permission";

    permissions = {true, false};
    // Two polls before the probe answered still queue only one probe.
    c->poll();
    c->poll();
    EXPECT_TRUE(c->captureProbeInFlight());
    EXPECT_FALSE(c->state().screenCaptureAnswers);
    settle();
    EXPECT_EQ(captureProbes, 1) << "one probe in flight at most";
    // Reports the grant the last completed probe answered for.
    EXPECT_EQ(c->captureProbedFor(), true);
    EXPECT_TRUE(c->state().screenCaptureAnswers);
    c->poll();
    settle();
    EXPECT_EQ(captureProbes, 1) << "already probed for this grant";
    EXPECT_TRUE(c->state().screenCaptureAnswers);

    // The grant withdrawn, then given again: probed again.
    permissions = {false, false};
    c->poll();
    EXPECT_FALSE(c->state().screenCaptureAnswers);
    EXPECT_FALSE(c->captureProbedFor());
    permissions = {true, true};
    c->poll();
    settle();
    EXPECT_EQ(captureProbes, 2);

    c->stopPolling();
    // The timer's cancel ran, bringing the live count back to 0.
    EXPECT_EQ(ticks, 0);
}

TEST_F(CoordinatorTest, SecureInputIsProbedOnlyWhileSharing) {
    // Secure input set while on the welcome screen is not reported; only a poll during sharing
    // reads it.
    secureInput = true;
    c->poll();
    EXPECT_FALSE(c->state().secureInputActive);
    toSharing();
    c->poll();
    EXPECT_TRUE(c->state().secureInputActive);
}

TEST_F(CoordinatorTest, EnrolmentRunsToDone) {
    // Code and name are trimmed before reaching makeCeremony (" 123456\n" becomes "123456"), and
    // Connecting is set at once while the ceremony's start waits for settling.
    c->startEnrolment(" 123456\n", " Poste de Léa ", true);
    EXPECT_EQ(ceremonyArgs, (std::vector<std::string>{"123456", "Poste de Léa", "oui"}));
    EXPECT_TRUE(c->enrolment().as<EnrolmentProgress::Connecting>());
    settle();
    EXPECT_EQ(ceremony->calls, std::vector<std::string>{"start"});

    ceremony->onSession("654321");
    settle();
    EXPECT_EQ(c->enrolment().step,
              EnrolmentProgress::Step{EnrolmentProgress::WaitingForOperator{"654321"}});
    // Ignored while running.
    c->startEnrolment("111111", "x", false);
    EXPECT_EQ(ceremonyArgs[0], "123456");

    ceremony->onPaired(fingerprintPhrase(0xDEADBEEFCAFE), "Jeanne");
    settle();
    EXPECT_EQ(c->enrolment().operatorName, "Jeanne");
    EXPECT_EQ(c->enrolment().step, EnrolmentProgress::Step{EnrolmentProgress::ComparingFingerprint{
                                       fingerprintPhrase(0xDEADBEEFCAFE)}});

    // Stores the record through the identity and then reports the tunnel's close with no error, as
    // a confirmed ceremony does; the coordinator must still end on Done.
    ceremony->confirmResult = [this] {
        auto record = identity->enrol("host-1", "t-1", "ACME", "Poste de Léa", true);
        // Confirming closes the ceremony's tunnel: that close is no failure.
        ceremony->onClosed(nullptr);
        return record;
    };
    c->confirmEnrolment();
    settle();
    EXPECT_EQ(c->enrolment().step,
              (EnrolmentProgress::Step{EnrolmentProgress::Done{"Poste de Léa", true}}));
    EXPECT_TRUE(c->enrolmentState().isEnrolled());

    std::vector<ErrorPtr> answers;
    auto answered = [&answers](ErrorPtr e) { answers.push_back(e); };
    // The pending change shows at once, while the record keeps its old value until the background
    // write has run.
    c->setForceAllowed(false, answered);
    EXPECT_EQ(c->settingsChange(), (EnrolmentSettingsChange{false, false}));
    EXPECT_TRUE(c->enrolmentState().record()->forceAllowed) << "written off the main thread";
    // Only one answer arrives after settling, showing this withdrawal was dropped, not queued.
    c->unenrol(answered);  // ignored: a change is being written
    settle();
    EXPECT_EQ(answers, std::vector<ErrorPtr>{nullptr});
    EXPECT_FALSE(c->settingsChange().inFlight());
    EXPECT_FALSE(c->enrolmentState().record()->forceAllowed);
    EXPECT_TRUE(identity->state().isEnrolled());

    c->unenrol(answered);
    EXPECT_TRUE(c->settingsChange().withdrawal);
    settle();
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.back(), nullptr);
    EXPECT_FALSE(c->enrolmentState().isEnrolled());
    // After withdrawal the change is answered with the not-enrolled error instead of being
    // written.
    c->setForceAllowed(true, answered);
    settle();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(describeError(answers.back()), HostIdentityError::notEnrolled().description())
        << "not enrolled any more";

    // Cancelling after Done resets the progress to its default.
    c->cancelEnrolment();
    EXPECT_EQ(c->enrolment(), EnrolmentProgress{});
}

TEST_F(CoordinatorTest, EnrolmentFailures) {
    // A close while running fails with the failure's texts.
    c->startEnrolment("123456", "Mac", false);
    settle();
    // A close carrying an EnrolmentFailure becomes Failed with that failure's own client message
    // and technical detail.
    ceremony->onClosed(std::make_exception_ptr(EnrolmentFailure::sessionLost()));
    settle();
    const auto* failed = c->enrolment().as<EnrolmentProgress::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, EnrolmentFailure::sessionLost().clientMessage());
    EXPECT_EQ(failed->technicalDetail, EnrolmentFailure::sessionLost().technicalDetail());

    // Refusing the words.
    ceremony = std::make_shared<FakeCeremony>();
    c->startEnrolment("123456", "Mac", false);
    settle();
    ceremony->onPaired(fingerprintPhrase(0x0123456789AB), "X");
    settle();
    // Refusing calls the ceremony's refuse and shows the Failed texts at once, without waiting for
    // the close.
    c->refuseEnrolment();
    EXPECT_EQ(ceremony->calls.back(), "refuse");
    EXPECT_EQ(c->enrolment().step,
              (EnrolmentProgress::Step{EnrolmentProgress::Failed{
                  "Rattachement annulé : les quatre mots ne correspondaient pas. C'est la bonne "
                  "réaction, et rien n'a été enregistré. Rappelez votre interlocuteur sur son "
                  "numéro habituel.",
                  "empreinte refusée par le client — fermeture 4403 (§5)"}}));
    // The refused ceremony's late close changes nothing.
    ceremony->onClosed(std::make_exception_ptr(EnrolmentFailure::refused()));
    settle();
    EXPECT_EQ(std::get<EnrolmentProgress::Failed>(c->enrolment().step).technicalDetail,
              "empreinte refusée par le client — fermeture 4403 (§5)");

    // A confirmation error, and a plain error without texts of its own.
    ceremony = std::make_shared<FakeCeremony>();
    c->startEnrolment("123456", "Mac", false);
    settle();
    ceremony->onPaired(fingerprintPhrase(0x0123456789AB), "X");
    settle();
    // A plain Error gives its description as the technical detail and a non-empty generic message.
    ceremony->confirmResult = []() -> EnrolmentRecord { throw Error("disque plein"); };
    c->confirmEnrolment();
    settle();
    failed = c->enrolment().as<EnrolmentProgress::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->technicalDetail, "disque plein");
    EXPECT_FALSE(failed->message.empty());

    // Cancel while connecting.
    ceremony = std::make_shared<FakeCeremony>();
    c->startEnrolment("123456", "Mac", false);
    // Cancelling before settling calls the ceremony's cancel; its queued start never runs, so
    // calls hold only "cancel".
    c->cancelEnrolment();
    EXPECT_EQ(ceremony->calls, std::vector<std::string>{"cancel"});
    EXPECT_EQ(c->enrolment(), EnrolmentProgress{});
}

// Once the person confirmed, only the confirmation's own result may end the ceremony: a refusal
// or a cancel in the meantime would drop a key and a record that get stored, and say that
// nothing was.
TEST_F(CoordinatorTest, TheChoicesWaitForTheConfirmationAndTheScreenTellsItsResult) {
    c->startEnrolment("123456", "Poste de Léa", false);
    settle();
    const auto phrase = fingerprintPhrase(0xDEADBEEFCAFE);
    ceremony->onPaired(phrase, "Jeanne");
    settle();
    ceremony->confirmResult = [this] {
        return identity->enrol("host-1", "t-1", "ACME", "Poste de Léa", false);
    };
    // The true second field of ComparingFingerprint marks the confirmation as pending, and both
    // pinned choices are greyed while it runs.
    c->confirmEnrolment();  // completion queued, not run yet
    EXPECT_EQ(c->enrolment().step,
              (EnrolmentProgress::Step{EnrolmentProgress::ComparingFingerprint{phrase, true}}));
    ScreenSnapshot snapshot = snapshotOf(*c);
    const auto screen = buildScreen(snapshot, {});
    ASSERT_EQ(screen.pinned.size(), 2u);
    EXPECT_FALSE(screen.pinned[0].enabled);
    EXPECT_FALSE(screen.pinned[1].enabled);

    c->refuseEnrolment();
    c->cancelEnrolment();
    c->confirmEnrolment();
    // Still only "start": the confirmation sits in the background queue and the refuse, cancel and
    // second confirm forwarded nothing.
    EXPECT_EQ(ceremony->calls, std::vector<std::string>{"start"});
    EXPECT_TRUE(c->enrolment().isRunning());
    settle();
    EXPECT_EQ(ceremony->calls, (std::vector<std::string>{"start", "confirm"}));
    EXPECT_EQ(c->enrolment().step,
              (EnrolmentProgress::Step{EnrolmentProgress::Done{"Poste de Léa", false}}));
    EXPECT_TRUE(c->enrolmentState().isEnrolled());
}

// A termination signal while the enrolment is being completed lets it end first.
TEST_F(CoordinatorTest, ASignalDuringTheConfirmationWaitsForIt) {
    c->startEnrolment("123456", "Poste de Léa", false);
    settle();
    ceremony->onPaired(fingerprintPhrase(0x0123456789AB), "Jeanne");
    settle();
    std::binary_semaphore serviceAnswers{0};
    std::atomic<bool> returned{false};
    ceremony->confirmResult = [&] {
        serviceAnswers.acquire();
        auto record = identity->enrol("host-1", "t-1", "ACME", "Poste de Léa", false);
        returned = true;
        return record;
    };
    c->confirmEnrolment();
    // The one background task is the confirmation queued by confirmEnrolment.
    ASSERT_EQ(background.tasks.size(), 1u);
    std::thread worker(std::move(background.tasks.front()));
    background.tasks.pop_front();
    std::thread service([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        serviceAnswers.release();
    });
    c->terminateAfterSignal(15);
    EXPECT_TRUE(returned) << "the process would have left in the middle of the enrolment";
    EXPECT_EQ(exits, std::vector<int>{15});
    service.join();
    worker.join();
    // Delivers the Done result that the worker posted to the main queue.
    settle();
    EXPECT_TRUE(c->enrolment().as<EnrolmentProgress::Done>());
}

// What went wrong without failing the enrolment, and the keychain in use, reach the support log.
TEST_F(CoordinatorTest, TheCeremonysWarningAndTheKeychainSummaryReachTheSupportLog) {
    c->startEnrolment("123456", "Poste de Léa", false);
    settle();
    ceremony->onPaired(fingerprintPhrase(0x0123456789AB), "Jeanne");
    settle();
    const std::string warning =
        "la clé d'identité n'a pas pu être transmise à la console : tunnel fermé";
    ceremony->confirmResult = [this, warning] {
        // Warns during the confirmation; the enrolment still succeeds, and the warning becomes its
        // support line and the state's diagnostics.
        ceremony->onWarn(warning);
        return identity->enrol("host-1", "t-1", "ACME", "Poste de Léa", false);
    };
    c->confirmEnrolment();
    settle();
    const auto* done = c->enrolment().as<EnrolmentProgress::Done>();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->supportLines, std::vector<std::string>{warning});
    EXPECT_EQ(c->state().diagnostics, std::vector<std::string>{warning});

    // A new session replaces the diagnostics with the single keychain summary line.
    c->requestSession();
    EXPECT_EQ(c->state().diagnostics,
              std::vector<std::string>{KeychainMode::dataProtection().summary()});
}

// The welcome screen's choices depend on the capture probe when the screen may be recorded:
// until it answered, nothing is final.
TEST_F(CoordinatorTest, PermissionsSettleOnceTheCaptureProbeAnswered) {
    // Until the first capture probe answers, the welcome screen offers no session request,
    // relaunch or permission block.
    EXPECT_FALSE(c->permissionsSettled()) << "never probed";
    c->poll();
    EXPECT_FALSE(c->permissionsSettled());
    EXPECT_FALSE(buildScreen(snapshotOf(*c), {}).body.empty());
    for (const auto& block : buildScreen(snapshotOf(*c), {}).body) {
        EXPECT_NE(block.action, ScreenAction::requestSession);
        EXPECT_NE(block.action, ScreenAction::relaunch);
        EXPECT_NE(block.kind, Block::Kind::permission);
    }
    settle();
    EXPECT_TRUE(c->permissionsSettled());

    permissions = {false, true};
    // A second coordinator on the same fakes, whose first permission flag is false, so a poll has
    // nothing to probe and settles at once.
    auto denied = SessionCoordinator::create(deps());
    denied->poll();
    EXPECT_TRUE(denied->permissionsSettled()) << "nothing to probe without the permission";
}

TEST_F(CoordinatorTest, WithoutAKeychainEnrolmentNeverStarts) {
    // With no usable keychain, startEnrolment fails at once and never builds a ceremony.
    const auto mode = KeychainMode::unavailable("trousseau muet");
    auto refusing = SessionCoordinator::create(deps(mode));
    refusing->startEnrolment("123456", "Mac", false);
    EXPECT_TRUE(ceremonyArgs.empty());
    const auto* failed = refusing->enrolment().as<EnrolmentProgress::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message.rfind("Ce Mac ne peut pas conserver la clé d'identité", 0), 0u);
    std::string lines;
    // The expected detail joins the mode's warning lines with single spaces, so lines a and b give
    // "a b".
    for (const auto& line : mode.warningLines()) {
        lines += (lines.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(failed->technicalDetail, lines);
}

// Termination cancels the polling timer, asks the runtime to terminate then waits for it, and
// records the exit with signal 15; the restore event reaches the state after settling.
TEST_F(CoordinatorTest, TerminationRestoresThenExitsWithTheSignal) {
    toSharing();
    c->startPolling(1.0);
    c->terminateAfterSignal(15);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(runtime->calls.back(), "wait");
    EXPECT_EQ(runtime->calls[runtime->calls.size() - 2], "terminate");
    EXPECT_EQ(exits, std::vector<int>{15});
    settle();
    EXPECT_EQ(c->state().ended->releasedKeys, 1);

    // Nothing to shut down twice.
    const auto calls = runtime->calls.size();
    // The runtime was already shut down, so a second shutdown calls nothing on it.
    c->shutdownForTermination();
    EXPECT_EQ(runtime->calls.size(), calls);
}

// The keychain of a machine whose Secret Service is slow to answer.
class SlowKeychain final : public SecretStore {
  public:
    // Reads and account listing pass through untouched; only writes and removals can be held.
    std::optional<Bytes> read(const std::string& account) override { return inner_.read(account); }
    void write(ByteView data, const std::string& account) override {
        waitIfHeld();
        inner_.write(data, account);
    }
    void remove(const std::string& account) override {
        waitIfHeld();
        // Checked after the gate, so a held removal fails only once it is released.
        if (failRemoval) {
            throw SecretStoreError::keychain(-25308, "interaction refusée");
        }
        inner_.remove(account);
    }
    std::set<std::string> accounts() override { return inner_.accounts(); }

    // The next write or deletion waits for release().
    void hold() { held_ = true; }
    // The binary semaphore keeps one release, so a release that comes before the wait still lets
    // it through.
    void release() { gate_.release(); }
    // Atomic because the test thread sets it while the coordinator's thread reads it.
    std::atomic<bool> failRemoval = false;

  private:
    void waitIfHeld() {
        // exchange clears the hold, so only the first write or removal after hold() waits and
        // later ones pass straight through.
        if (held_.exchange(false)) {
            gate_.acquire();
        }
    }
    InMemorySecretStore inner_;
    std::atomic<bool> held_ = false;
    std::binary_semaphore gate_{0};
};

// The main thread's loop, fed from the coordinator's own thread.
class MainQueue {
  public:
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        // Notifies after the lock is released, so a woken runFor does not block on the mutex at
        // once.
        ready_.notify_all();
    }
    // Runs the tasks already queued, waiting up to `wait` for the first one.
    int runFor(std::chrono::milliseconds wait) {
        // Takes the whole queue under the lock and runs the tasks without it, so a task may post
        // again; such tasks wait for the next runFor.
        std::deque<std::function<void()>> tasks;
        {
            std::unique_lock lock(mutex_);
            // The predicate returns at once if tasks are already queued and guards against
            // spurious wakeups; with 0 ms it only checks.
            ready_.wait_for(lock, wait, [this] { return !tasks_.empty(); });
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
            task();
        }
        return static_cast<int>(tasks.size());
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

// Without runAsync the coordinator's own thread writes the keychain; holding that write shows the
// main queue still runs a poll meanwhile.
TEST(CoordinatorSettings, TheMainLoopRunsWhileTheKeychainIsWritten) {
    using namespace std::chrono_literals;
    auto keychain = std::make_shared<SlowKeychain>();
    auto identity = std::make_shared<HostIdentity>(keychain);
    // Enrolled before the coordinator exists, so it starts with the record.
    identity->enrol("4b1f2c3d-0000-4000-8000-00000000c0de", "t-1", "ACME", "Poste de Léa", false);
    MainQueue main;
    int probes = 0;
    SessionCoordinator::Dependencies d;
    d.identity = identity;
    d.probePermissions = [&probes] {
        ++probes;
        return PermissionsSnapshot{true, true};
    };
    d.deliver = [&main](std::function<void()> t) { main.post(std::move(t)); };
    // No runAsync: the coordinator's own thread does the blocking work.
    auto c = SessionCoordinator::create(std::move(d));
    ScreenViewState view;
    // Finds the force-allowed block on the screen, forcing permissionsSettled so the settings show
    // regardless of the probe; returns an empty Block if none is found.
    auto forceBox = [&] {
        auto snapshot = snapshotOf(*c);
        snapshot.permissionsSettled = true;  // the settings, whatever the permissions
        for (const auto& b : buildScreen(snapshot, view).body) {
            if (b.action == ScreenAction::setForceAllowed) {
                return b;
            }
        }
        return Block{};
    };

    // Held before the call, so the coordinator's write blocks until release().
    keychain->hold();
    std::optional<ErrorPtr> answer;
    c->setForceAllowed(true, [&answer](ErrorPtr e) { answer = e; });
    // The new choice shows at once, greyed until it is stored.
    EXPECT_TRUE(forceBox().checked);
    EXPECT_FALSE(forceBox().enabled);
    EXPECT_TRUE(forceBox().lines.at(0).starts_with("C'est autorisé aujourd'hui."));
    // The loop keeps turning: a poll tick runs while the write still waits.
    main.post([&c] { c->poll(); });
    // With 0 ms the queued poll runs at once, so the loop is not blocked by the held write.
    EXPECT_EQ(main.runFor(0ms), 1);
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(answer) << "the write has not finished";
    keychain->release();
    // Runs delivered tasks until the answer arrives, stopping if 5 s pass with nothing delivered.
    while (!answer && main.runFor(5s) > 0) {
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, nullptr);
    EXPECT_TRUE(c->enrolmentState().record()->forceAllowed);
    EXPECT_TRUE(forceBox().enabled);

    // A withdrawal that fails: the error comes back, the enrolment stays.
    keychain->hold();
    // The removal throws once released, after the gate.
    keychain->failRemoval = true;
    answer.reset();
    // Confirming a withdrawal shows its two choices, which must both stay greyed while the removal
    // is in flight.
    view.settingsView.confirmingWithdrawal = true;
    c->unenrol([&answer](ErrorPtr e) { answer = e; });
    for (const auto& b : buildScreen(snapshotOf(*c), view).body) {
        if (b.action == ScreenAction::cancelWithdrawal || b.action == ScreenAction::unenrol) {
            EXPECT_FALSE(b.enabled) << b.title;
        }
    }
    // Nothing is delivered while the removal is held.
    EXPECT_EQ(main.runFor(0ms), 0);
    keychain->release();
    while (!answer && main.runFor(5s) > 0) {
    }
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(describeError(*answer),
              describeError(std::make_exception_ptr(
                  SecretStoreError::keychain(-25308, "interaction refusée"))));
    // The failed removal leaves the enrolment in place and no change in flight.
    EXPECT_TRUE(c->enrolmentState().isEnrolled());
    EXPECT_FALSE(c->settingsChange().inFlight());
}

}  // namespace
}  // namespace vazodizovo
