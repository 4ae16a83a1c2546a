#pragma once
// The application shell of the window: one QApplication, one window over one coordinator,
// the poll, the termination signals, quitting and relaunching.
#include <QStringList>
#include <functional>

#include "app/coordinator/session_coordinator.hpp"

class QObject;
class QWidget;

namespace vazodizovo {

// Runs the window until it is closed, the person quits, or a termination signal arrives.
// `dependencies` are the coordinator's, without what the shell supplies itself (delivery to
// the event loop, its timer, quit, relaunch, exit after a signal). Returns the process status:
// 0, or 128 + the signal once the machine was restored and every thread joined.
int runQt(int& argc, char** argv, SessionCoordinator::Dependencies dependencies);

namespace QtShell {
inline constexpr const char* kWindowTitle = "OVANE Vozada";
inline constexpr double kPollInterval = 1.0;

// Runs work later on the thread of `context` (the event loop); callable from any thread.
std::function<void(SessionCoordinator::Task)> deliverTo(QObject* context);
// A repeating timer on the event loop: first tick at once, then every `interval` seconds.
std::function<SessionCoordinator::CancelTimer(double, SessionCoordinator::Task)> timerOn(
    QObject* context);
// Title, kept above other windows and on every desktop.
void configureWindow(QWidget& window);
// /bin/sh -c 'sleep 1; exec "$0"' <executable>
QStringList relaunchArguments(const QString& executable);
// Starts a new instance one second from now; false when the shell could not be started.
bool relaunchLater();
}  // namespace QtShell

}  // namespace vazodizovo
