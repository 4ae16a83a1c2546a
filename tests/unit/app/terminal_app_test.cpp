/*
 * Drives a TerminalApp over a real SessionCoordinator whose dependencies are test fakes, by typing
 * lines through onLine as a person would. The Ceremony fake records its calls, and any attempt to
 * make a runtime throws. Deliveries and background tasks wait in `later` until settle() runs them,
 * so a test can inspect the screen between a request and its completion. Every screen is appended
 * to `printed`. choiceFor reads a menu number from the last screen, so tests do not depend on how
 * entries are numbered.
 */
#include "app/terminal/terminal_app.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/identity/secret_store.hpp"
#include "core/support/platform_words.hpp"
#include "tests/support/fingerprint_phrase.hpp"

namespace vazodizovo {
namespace {

using ::vazodizovo::testing::fingerprintPhrase;

// Fake ceremony that records start, confirm and cancel in `calls` and keeps the onPaired handler
// so a test can fire pairing itself; every other handler is dropped.
struct Ceremony final : CeremonyHandle {
    std::vector<std::string> calls;
    void setOnSession(std::function<void(const std::string&)>) override {}
    void setOnPaired(std::function<void(const std::string&, const std::string&)> h) override {
        onPaired = std::move(h);
    }
    std::function<void(const std::string&, const std::string&)> onPaired;
    // confirm() returns whatever this produces, an empty record by default; a test swaps it to
    // enrol the identity so the coordinator finds an enrolled state afterwards.
    std::function<EnrolmentRecord()> confirmResult = [] { return EnrolmentRecord{}; };
    void setOnClosed(std::function<void(ErrorPtr)>) override {}
    void setOnWarn(std::function<void(const std::string&)>) override {}
    void start() override { calls.push_back("start"); }
    EnrolmentRecord confirm() override {
        calls.push_back("confirm");
        return confirmResult();
    }
    void refuse() override {}
    void cancel() override { calls.push_back("cancel"); }
};

class TerminalAppTest : public ::testing::Test {
  protected:
    MainLoop loop;
    // One queue for both delivered and async tasks; nothing in it runs until settle(), which lets
    // a test see what is printed before background work finishes.
    std::deque<std::function<void()>> later;
    std::string printed;
    std::vector<std::string> made;  // code, name, force allowed
    // Created once per test and handed back by every makeCeremony call, so a rebuild through
    // make() still records into the same fake.
    std::shared_ptr<Ceremony> ceremony = std::make_shared<Ceremony>();
    // Backed by an in-memory secret store and never reset by make(), so enrolment written to it
    // survives a rebuild of the app and coordinator.
    std::shared_ptr<HostIdentity> identity =
        std::make_shared<HostIdentity>(std::make_shared<InMemorySecretStore>());
    std::shared_ptr<SessionCoordinator> coordinator;
    std::unique_ptr<TerminalApp> app;

    void SetUp() override { make(); }
    // `captureProbe`: the capture probe of a machine whose screen may be recorded, run in the
    // background like the real one.
    void make(std::function<bool()> captureProbe = {}) {
        // The app is released before the coordinator it was given, and the transcript is cleared,
        // so a rebuild starts from an empty screen.
        app.reset();
        coordinator.reset();
        printed.clear();
        SessionCoordinator::Dependencies d;
        d.probeCapture = std::move(captureProbe);
        d.identity = identity;
        // Any attempt to create a runtime throws, so no test here gets a live shared screen.
        d.makeRuntime = [](EventSink) -> std::shared_ptr<RuntimeHandle> {
            throw Error("aucun écran partageable");
        };
        d.makeCeremony = [this](const std::string& code, const std::string& name,
                                bool force) -> std::shared_ptr<CeremonyHandle> {
            // The force flag is stored as "oui"/"non" so the whole call can be compared as one
            // string vector.
            made = {code, name, force ? "oui" : "non"};
            return ceremony;
        };
        // Both permissions are granted, so the welcome menu carries no permission entries unless a
        // test changes them.
        d.probePermissions = [] { return PermissionsSnapshot{true, true}; };
        d.clock = [] { return Date{0}; };
        d.deliver = [this](std::function<void()> t) { later.push_back(std::move(t)); };
        // Both hooks feed the same queue, so settle() runs deliveries and background work in the
        // order they were posted.
        d.runAsync = [this](std::function<void()> t) { later.push_back(std::move(t)); };
        coordinator = SessionCoordinator::create(std::move(d));
        app = std::make_unique<TerminalApp>(loop, coordinator,
                                            [this](const std::string& t) { printed += t; });
        // begin() then poll() brings up the first screen; with a capture probe, nothing is printed
        // until settle() runs the probe.
        app->begin();
        coordinator->poll();
    }
    // Runs queued tasks first in, first out, including tasks queued by the tasks it runs, until
    // the queue is empty.
    void settle() {
        while (!later.empty()) {
            auto task = std::move(later.front());
            later.pop_front();
            task();
        }
    }
    // The number printed before " — label" on the last screen.
    std::string choiceFor(const std::string& label) {
        // rfind finds the label on the most recent screen; for "…\n3 — Label\n", `at` points at "
        // — ", `start` follows the preceding newline, and the result is "3".
        const auto at = printed.rfind(" — " + label + "\n");
        EXPECT_NE(at, std::string::npos) << label;
        const auto start = printed.rfind('\n', at) + 1;
        return printed.substr(start, at - start);
    }
};

// The code loses its surrounding spaces and carriage return. From the name, the escape character
// and the direction mark are dropped, outer spaces trimmed, and the invalid byte becomes U+FFFD.
TEST_F(TerminalAppTest, EnrolmentPromptsCleanWhatIsTyped) {
    app->onLine(choiceFor(PlatformWords::adapt("Rattacher ce Mac")));
    EXPECT_NE(printed.find("Code de rattachement à six chiffres"), std::string::npos);
    app->onLine(" 123456 \r");
    app->onLine("Poste\x1b de \xff L\u200Eéa ");
    // Out of the 1/2 range, the force question is asked again; "1" then records "oui".
    app->onLine("3");
    EXPECT_NE(printed.rfind("Répondez 1 ou 2."), std::string::npos);
    app->onLine("1");
    EXPECT_EQ(made, (std::vector<std::string>{"123456", "Poste de \uFFFD Léa", "oui"}));
    EXPECT_NE(printed.rfind("Connexion à notre service…"), std::string::npos);

    // The stop button (0) while the ceremony runs cancels it.
    app->onLine("0");
    EXPECT_EQ(ceremony->calls.back(), "cancel");
    // After cancel, the coordinator's enrolment progress is back to its default value.
    EXPECT_EQ(coordinator->enrolment(), EnrolmentProgress{});
}

// A blank name falls back to the platform's default host name, and "2" records "non".
TEST_F(TerminalAppTest, AnEmptyNameIsTheDefaultOne) {
    app->onLine(choiceFor(PlatformWords::adapt("Rattacher ce Mac")));
    app->onLine("123456");
    app->onLine("   ");
    app->onLine("2");
    EXPECT_EQ(made, (std::vector<std::string>{"123456", PlatformWords::adapt("Mon Mac"), "non"}));
}

TEST_F(TerminalAppTest, TheForcedAccessChoiceIsWrittenOffTheLoop) {
    // Enrolling straight into the identity, then refreshing, gives the coordinator an enrolled
    // state without running a ceremony.
    identity->enrol("4b1f2c3d-0000-4000-8000-00000000c0de", "t", "ACME", "Poste", false);
    coordinator->refreshEnrolmentState();
    app->onLine(choiceFor("Autoriser un accès sans mon accord, en cas d'urgence"));
    // Shown at once, before the keychain was written; nothing else to change meanwhile.
    EXPECT_NE(printed.rfind("[x] Autoriser un accès sans mon accord"), std::string::npos);
    // find equals rfind only if the withdrawal entry appears once, that is on the screen before
    // the choice and not on the one printed while writing.
    EXPECT_EQ(printed.rfind(PlatformWords::adapt(" — Retirer ce Mac de cette entreprise…")),
              printed.find(PlatformWords::adapt(" — Retirer ce Mac de cette entreprise…")))
        << "no withdrawal offered while writing";
    // The keychain still holds the old value because the write waits in `later`.
    EXPECT_FALSE(identity->state().record()->forceAllowed);
    settle();
    EXPECT_TRUE(identity->state().record()->forceAllowed);
    EXPECT_TRUE(coordinator->enrolmentState().record()->forceAllowed);
    // After the write settles the withdrawal entry is offered again; choiceFor's expectation fails
    // if it is not.
    choiceFor(PlatformWords::adapt("Retirer ce Mac de cette entreprise…"));
}

TEST_F(TerminalAppTest, UnknownChoicesAreRefusedAndChangeNothing) {
    // Out of range, non-numeric, negative, too long, and an invalid byte: each must be refused
    // without leaving the welcome phase.
    for (const char* typed : {"9", "abc", "-1", "1234", "\xff"}) {
        const auto before = printed.size();
        app->onLine(typed);
        EXPECT_NE(printed.find("Choix inconnu", before), std::string::npos) << typed;
        EXPECT_EQ(coordinator->state().phase, SessionPhase::welcome);
    }
}

// The welcome screen is printed once, when its choices are known: never a menu that would
// renumber a moment later.
TEST_F(TerminalAppTest, TheWelcomeScreenWaitsForTheCaptureProbe) {
    // The probe's answer only arrives once settle() runs the queued task, so the welcome screen
    // must not be printed before then.
    make([] { return true; });
    EXPECT_EQ(printed, "") << "printed before the capture probe answered";
    settle();
    // The probe answered true, so no relaunch entry is offered.
    EXPECT_EQ(printed.find("Refermer et rouvrir OVANE Vozada"), std::string::npos);
    EXPECT_EQ(choiceFor("Demander un code de séance"), "1");
    // find equal to rfind shows the heading was printed only once.
    EXPECT_EQ(printed.find("\nOVANE Vozada\n"), printed.rfind("\nOVANE Vozada\n"))
        << "one welcome screen";
}

// A number begun on one menu is not applied to the next one: it may mean something else there.
TEST_F(TerminalAppTest, ANumberTypedForAScreenThatChangedIsNotApplied) {
    // Marks the start of typing on the current screen; the enrolment below replaces that screen
    // before the line is finished.
    app->onLineStarted();
    // The enrolled settings replace the enrolment form while the person types.
    identity->enrol("4b1f2c3d-0000-4000-8000-00000000c0de", "t", "ACME", "Poste", false);
    coordinator->refreshEnrolmentState();
    const auto before = printed.size();
    app->onLine("2");
    EXPECT_NE(printed.find("L'écran a changé pendant que vous tapiez : « 2 » n'a pas été "
                           "appliqué. Voici l'écran actuel, choisissez de nouveau.",
                           before),
              std::string::npos);
    EXPECT_EQ(coordinator->state().phase, SessionPhase::welcome) << "choice 2 was applied";
    EXPECT_NE(printed.find(PlatformWords::adapt(" — Retirer ce Mac de cette entreprise…"), before),
              std::string::npos)
        << "the current menu is printed again";

    // Typed on the current menu, it is applied.
    app->onLineStarted();
    // onLineStarted is called again on the new screen, so this choice is applied; the write stays
    // in flight because `later` is not settled.
    app->onLine(choiceFor("Autoriser un accès sans mon accord, en cas d'urgence"));
    EXPECT_TRUE(coordinator->settingsChange().inFlight());
}

// The stop (0) cannot cut a confirmation short; the person is told to wait.
TEST_F(TerminalAppTest, TheStopWaitsForTheEnrolmentsConfirmation) {
    app->onLine(choiceFor(PlatformWords::adapt("Rattacher ce Mac")));
    app->onLine("123456");
    // An empty name takes the default and "2" declines forced access; settle() then runs the
    // queued ceremony start.
    app->onLine("");
    app->onLine("2");
    settle();
    // Pairing is fired by hand, and its effect is delivered through `later`, hence the second
    // settle().
    ceremony->onPaired(fingerprintPhrase(0xDEADBEEFCAFE), "Jeanne");
    settle();
    EXPECT_NE(printed.rfind("soldat · frotter · plomb · marathon"), std::string::npos);
    ceremony->confirmResult = [this] {
        return identity->enrol("4b1f2c3d-0000-4000-8000-00000000c0de", "t", "ACME", "Mon Mac",
                               false);
    };
    app->onLine(choiceFor(PlatformWords::adapt(
        "Ce sont bien ces quatre mots — Rattacher ce Mac à cette entreprise")));
    const auto confirming = printed.size();
    // The confirmation is queued, not run; a stop typed now only prints a request to wait.
    app->onLine("0");
    EXPECT_NE(printed.find("Le rattachement est en cours d'enregistrement", confirming),
              std::string::npos);
    app->onLine("2");
    EXPECT_NE(printed.find("Choix inconnu", confirming), std::string::npos)
        << "the refusal is not offered while confirming";
    // confirm has not been called yet, which shows the confirmation runs from the queue and that
    // the stop did not cancel.
    EXPECT_EQ(ceremony->calls, (std::vector<std::string>{"start"}));
    settle();
    EXPECT_EQ(ceremony->calls, (std::vector<std::string>{"start", "confirm"}));
    EXPECT_NE(printed.find(PlatformWords::adapt("Ce Mac est rattaché"), confirming),
              std::string::npos);
}

TEST_F(TerminalAppTest, EndOfInputStopsThenLeavesOnceTheSessionIsOver) {
    // End of input while a session starts acts as the stop; once the queue settles and the session
    // has ended, the app has asked the loop to leave.
    app->onLine(choiceFor("Demander un code de séance"));
    EXPECT_EQ(coordinator->state().phase, SessionPhase::starting);
    app->onEndOfInput();
    EXPECT_EQ(coordinator->state().phase, SessionPhase::stopping);
    settle();
    EXPECT_EQ(coordinator->state().phase, SessionPhase::ended);
    // The loop was told to leave with status 0: run() returns at once.
    EXPECT_EQ(loop.run(
                  -1, [](const std::string&) {}, [] {}),
              0);
}

}  // namespace
}  // namespace vazodizovo
