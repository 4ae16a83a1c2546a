#include "app/qt/qt_shell.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <memory>

#include "app/qt/coordinator_actions.hpp"
#include "app/qt/window_view.hpp"
#include "app/qt/x11_window_hints.hpp"

namespace vazodizovo {

std::function<void(SessionCoordinator::Task)> QtShell::deliverTo(QObject* context) {
    QPointer<QObject> target(context);
    return [target](SessionCoordinator::Task task) {
        // The queued call runs on the context's thread; once the context is gone the work is
        // dropped, as the coordinator it served is gone too.
        if (QObject* object = target.data()) {
            QMetaObject::invokeMethod(object, std::move(task), Qt::QueuedConnection);
        }
    };
}

std::function<SessionCoordinator::CancelTimer(double, SessionCoordinator::Task)> QtShell::timerOn(
    QObject* context) {
    return [context](double interval, SessionCoordinator::Task tick) {
        std::shared_ptr<QTimer> timer(new QTimer, [](QTimer* t) { t->deleteLater(); });
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(static_cast<int>(interval * 1000.0));
        QObject::connect(timer.get(), &QTimer::timeout, context, tick);
        timer->start();
        QTimer::singleShot(0, timer.get(), tick);
        return SessionCoordinator::CancelTimer([timer]() mutable {
            if (timer) {
                timer->stop();
                timer.reset();
            }
        });
    };
}

void QtShell::configureWindow(QWidget& window) {
    window.setWindowTitle(QString::fromUtf8(kWindowTitle));
    window.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setX11AboveAndSticky(window);
}

QStringList QtShell::relaunchArguments(const QString& executable) {
    return {QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$0\""), executable};
}

bool QtShell::relaunchLater() {
    return QProcess::startDetached(QStringLiteral("/bin/sh"),
                                   relaunchArguments(QCoreApplication::applicationFilePath()));
}

int runQt(int& argc, char** argv, SessionCoordinator::Dependencies dependencies) {
    QApplication app(argc, argv);
    app.setApplicationName(QString::fromUtf8(QtShell::kWindowTitle));
    app.setQuitOnLastWindowClosed(true);

    QObject loop;  // context of everything delivered to the event loop
    dependencies.deliver = QtShell::deliverTo(&loop);
    dependencies.startTimer = QtShell::timerOn(&loop);
    auto coordinator = SessionCoordinator::create(std::move(dependencies));

    auto quit = [] {
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    };
    coordinator->setQuit(quit);
    coordinator->setRelaunch([quit] {
        QtShell::relaunchLater();  // a shell that cannot start changes nothing here
        quit();
    });
    // Called on the event loop once the machine is restored: leave it with the signal's status
    // so that every thread is joined before the process ends.
    coordinator->setExitAfterSignal([](int signal) { QCoreApplication::exit(128 + signal); });

    VaviriWindowView window(std::make_shared<CoordinatorActions>(coordinator));
    QtShell::configureWindow(window);
    std::weak_ptr<SessionCoordinator> weak = coordinator;
    coordinator->setOnChange([weak, &window] {
        if (auto c = weak.lock()) {
            window.render(snapshotOf(*c));
        }
    });
    window.render(snapshotOf(*coordinator));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &loop, [weak] {
        if (auto c = weak.lock()) {
            c->shutdownForTermination();
        }
    });

    window.show();
    window.raise();
    window.activateWindow();
    coordinator->startPolling(QtShell::kPollInterval);
    coordinator->armTerminationSignals();

    const int status = app.exec();
    // Closing the window, the quit button and a signal all end here: the session is shut down
    // (input released, clipboard given back) before the coordinator and its threads go.
    coordinator->shutdownForTermination();
    coordinator->setOnChange({});
    coordinator.reset();
    return status;
}

}  // namespace vazodizovo
