// The shell: delivery to the event loop, the poll timer, the relaunch command, the window's
// configuration, and whole runs in a child process ending by a signal or by closing the window.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/qt_shell.hpp"
#include "app/qt/window_view.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/unit/qt/qt_application.hpp"

namespace vazodizovo {
namespace {

// The whole-run tests start the test binary again with this variable naming the scenario.
constexpr const char* kChildVariable = "OVANE_QT_SHELL_CHILD";

// Every in-process test shares the one QApplication from qtApplication.
QApplication& application() {
    return testing::qtApplication();
}

// Pumps the event loop in 10 ms slices until done returns true; returns false if limit passes
// first, 5 s by default.
template <class Predicate>
bool processEventsUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(QtShell, DeliveryRunsLaterOnTheEventLoopThread) {
    // In a child started by runChild these tests skip, so the child runs only its scenario.
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    auto& app = application();
    QObject context;
    // deliverTo returns a callable that queues work for the context; the test checks that work is
    // not run synchronously, that another thread can queue it, and that it runs on the
    // application's thread.
    auto deliver = QtShell::deliverTo(&context);
    std::atomic<int> ran{0};
    // Written only by the first delivery, which runs on the loop, and read after both deliveries
    // have run.
    QThread* ranOn = nullptr;
    deliver([&] {
        ranOn = QThread::currentThread();
        ++ran;
    });
    EXPECT_EQ(ran.load(), 0) << "ran at once instead of on the loop";
    // A second delivery, queued from a thread that is not Qt's, must also reach the loop.
    std::thread other([&] { deliver([&] { ++ran; }); });
    other.join();
    ASSERT_TRUE(processEventsUntil([&] { return ran.load() == 2; }));
    EXPECT_EQ(ranOn, app.thread());
}

TEST(QtShell, PollTimerTicksAtOnceThenRepeatsUntilCancelled) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    application();
    QObject context;
    int ticks = 0;
    // timerOn takes the interval in seconds, here 10 ms, and returns the function that cancels the
    // timer.
    auto cancel = QtShell::timerOn(&context)(0.01, [&] { ++ticks; });
    // The first tick is awaited apart from the later ones, which show that the timer repeats.
    ASSERT_TRUE(processEventsUntil([&] { return ticks >= 1; }));
    ASSERT_TRUE(processEventsUntil([&] { return ticks >= 3; }));
    cancel();
    const int stopped = ticks;
    // A predicate that never holds just pumps events for 60 ms, several periods, so a timer that
    // was still running would tick.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_EQ(ticks, stopped);
}

TEST(QtShell, RelaunchGoesThroughTheShellWithTheExecutableAsItsZerothArgument) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    // The script sleeps one second and then execs $0, which sh -c takes from the argument after
    // the script, so the path with its space travels as one argument and is not parsed as shell
    // text.
    EXPECT_EQ(QtShell::relaunchArguments(QStringLiteral("/opt/ovane vozada/bin/ovane-vozada")),
              (QStringList{QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$0\""),
                           QStringLiteral("/opt/ovane vozada/bin/ovane-vozada")}));
}

TEST(QtShell, WindowIsTitledAndKeptAbove) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    application();
    QWidget window;
    QtShell::configureWindow(window);
    EXPECT_EQ(window.windowTitle().toStdString(), "OVANE Vozada");
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

// --- whole runs --------------------------------------------------------------------------

struct ChildRuntime final : RuntimeHandle {
    // A runtime stub: start and terminateForSignal only set flags, and the consent and fingerprint
    // hooks do nothing.
    void setOnConsentRequested(std::function<void(const std::string&)>) override {}
    void start() override { started = true; }
    void confirmFingerprint() override {}
    void refuseFingerprint() override {}
    void terminateForSignal() override {
        // Written straight to the pipe: the parent checks it came before the exit.
        const char line[] = "machine restored\n";
        // sizeof line - 1 leaves out the terminating NUL.
        [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line, sizeof line - 1);
        restored = true;
    }
    // Reports the close as finished at once.
    bool waitUntilClosed(std::chrono::milliseconds) override { return true; }

    // The poll reads started to decide between requesting a session and ending the run.
    std::atomic<bool> started{false};
    std::atomic<bool> restored{false};
};

// Finds the top-level VaviriWindowView, or nullptr when none is open.
VaviriWindowView* theWindow() {
    for (auto* w : QApplication::topLevelWidgets()) {
        if (auto* view = qobject_cast<VaviriWindowView*>(w)) {
            return view;
        }
    }
    return nullptr;
}

// Shows a configured window on the X display and prints which of the hints it carries.
int reportWindowHints() {
    int argc = 1;
    char name[] = "ovane-vozada";
    char* argv[] = {name, nullptr};
    // A QApplication of its own, since this runs in a child whose platform runChild sets through
    // the environment.
    QApplication app(argc, argv);
    QWidget window;
    QtShell::configureWindow(window);
    window.show();
    QApplication::processEvents();
    // Null when not on the xcb platform; the child then prints no X11 and exits with 1.
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) {
        std::printf("no X11\n");
        return 1;
    }
    xcb_connection_t* c = x11->connection();
    // Interns an atom name and frees the reply; a failed request gives XCB_ATOM_NONE.
    auto atom = [c](const char* n) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(n)), n), nullptr),
            &std::free);
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    const auto id = xcb_window_t(window.winId());
    // Reads up to 64 32-bit units of a window property; a reply in any other format gives an empty
    // list. The value length is in bytes, hence the division by four.
    auto read = [&](xcb_atom_t property, xcb_atom_t type) {
        std::vector<uint32_t> values;
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, id, property, type, 0, 64), nullptr),
            &std::free);
        if (r && r->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
            values.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
        }
        return values;
    };
    const auto states = read(atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    auto has = [&](const char* n) {
        return std::find(states.begin(), states.end(), atom(n)) != states.end();
    };
    std::printf("title=%s\n", qPrintable(window.windowTitle()));
    std::printf("above=%d sticky=%d\n", int(has("_NET_WM_STATE_ABOVE")),
                int(has("_NET_WM_STATE_STICKY")));
    const auto desktop = read(atom("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL);
    // A _NET_WM_DESKTOP of 0xFFFFFFFF, the EWMH value for all desktops, prints as all; any other
    // value, or no value, prints ?.
    std::printf("desktop=%s\n", desktop.size() == 1 && desktop[0] == 0xFFFFFFFFu ? "all" : "?");
    // Flushed here because the caller leaves through std::_Exit, which does not flush stdio.
    std::fflush(stdout);
    return 0;
}

// Runs in the child: asks for a session with the window's own button, then ends the run the
// way the scenario says, from the poll.
TEST(QtShellChild, Run) {
    const char* scenario = std::getenv(kChildVariable);
    if (!scenario) {
        GTEST_SKIP();
    }
    const std::string how = scenario;
    if (how == "hints") {
        // _Exit makes the report's return value the child's exit status without running gtest's
        // teardown.
        std::_Exit(reportWindowHints());
    }
    auto runtime = std::make_shared<ChildRuntime>();
    SessionCoordinator::Dependencies d;
    // The runtime factory reports sharing started straight away and hands back the shared stub, so
    // the poll can later see whether start ran.
    d.makeRuntime = [runtime](EventSink sink) {
        sink(events::SharingStarted{});
        return runtime;
    };
    // The probes report permissions granted, no secure input and capture available.
    d.probePermissions = [] { return PermissionsSnapshot{true, true}; };
    d.probeSecureInput = [] { return false; };
    d.probeCapture = [] { return true; };
    // The poll reads the clock on the event loop: each reading schedules the next step of the
    // run for after the poll (never from inside the coordinator's own call).
    int polls = 0;
    bool ended = false;
    d.clock = [&] {
        // Does nothing before the QApplication exists or on the first poll, and stops scheduling
        // once the run has ended.
        if (QCoreApplication::instance() && ++polls > 1 && !ended) {
            QTimer::singleShot(0, qApp, [&] {
                VaviriWindowView* view = theWindow();
                if (!view || ended) {
                    return;
                }
                // Until the session has started, click the enabled Demander un code de séance
                // button; a later poll then sees started and ends the run.
                if (!runtime->started) {
                    for (auto* b : view->findChildren<QPushButton*>()) {
                        if (b->text() == QStringLiteral("Demander un code de séance") &&
                            b->isEnabled()) {
                            b->click();
                            return;
                        }
                    }
                    return;
                }
                ended = true;
                // SIGTERM sent to itself tests the signal path; any other scenario closes the
                // window instead.
                if (how == "signal") {
                    ::kill(::getpid(), SIGTERM);
                } else {
                    view->close();
                }
            });
        }
        // The clock still returns the real time.
        return Date::now();
    };
    int argc = 1;
    char name[] = "ovane-vozada";
    char* argv[] = {name, nullptr};
    // runQt's return value becomes the child's exit status.
    const int status = runQt(argc, argv, std::move(d));
    // Flushes every stdio stream because _Exit will not, and the parent reads stdout through a
    // pipe.
    std::fflush(nullptr);
    std::_Exit(status);
}

struct ChildResult {
    int status = -1;
    std::string output;
};

ChildResult runChild(const std::string& scenario,
                     const std::string& environment = "QT_QPA_PLATFORM=offscreen") {
    char self[4096] = {};
    // readlink does not NUL-terminate, so n gives the length; on failure the result keeps status
    // -1 and no output.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return {};
    }
    // Environment assignments, then the executable path in single quotes, filtered to the child
    // test; stderr is discarded so that output holds the child's stdout.
    const std::string command = std::string(kChildVariable) + "=" + scenario + " " + environment +
                                " '" + std::string(self, size_t(n)) +
                                "' --gtest_filter=QtShellChild.Run 2>/dev/null";
    ChildResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        result.output += buffer;
    }
    const int raw = ::pclose(pipe);
    // A child ended by a signal rather than by exit reads as -1, so the 143 below must be a real
    // exit code.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

// 143 is 128 plus SIGTERM's 15, the exit status the run must return after restoring, and the
// restored line must also reach stdout.
TEST(QtShell, SignalDuringASessionRestoresThenExitsWith143) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    const auto child = runChild("signal");
    EXPECT_EQ(child.status, 143) << child.output;
    EXPECT_NE(child.output.find("machine restored"), std::string::npos) << child.output;
}

TEST(QtShell, ClosingTheWindowDuringASessionRestoresThenQuits) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    // Closing the window ends the run with status 0 after the runtime has printed its restored
    // line.
    const auto child = runChild("close");
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("machine restored"), std::string::npos) << child.output;
}

TEST(QtShell, WindowCarriesTheAboveAndStickyHintsOnX11) {
    if (std::getenv(kChildVariable)) {
        GTEST_SKIP();
    }
    // The hints scenario needs the xcb platform, so an Xvfb display is started for the child.
    test::Xvfb xvfb;
    const auto child = runChild("hints", "QT_QPA_PLATFORM=xcb DISPLAY=" + xvfb.display());
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("title=OVANE Vozada"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("above=1 sticky=1"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("desktop=all"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace vazodizovo
