/*
 * Provides the test run's single QApplication, built on the offscreen platform by the first
 * qtApplication call and destroyed in the global environment's TearDown after the last test.
 */
#include "tests/unit/qt/qt_application.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace vazodizovo::testing {

namespace {

class QtEnvironment : public ::testing::Environment {
  public:
    static QApplication& application() {
        if (!instance_) {
            // Set before the QApplication is built, because Qt chooses the platform plugin during
            // construction.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            // The offscreen platform says on every window that it ignores size hints.
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
                if (type != QtDebugMsg && !m.contains(QStringLiteral("propagateSizeHints"))) {
                    // Everything except debug output and the size-hint notices goes to stderr.
                    std::fprintf(stderr, "%s\n", qPrintable(m));
                }
            });
            instance_ = std::make_unique<QApplication>(argc_, argv_);
        }
        return *instance_;
    }
    void TearDown() override { instance_.reset(); }

  private:
    // Static storage, because QApplication keeps references to argc and argv, which must outlive
    // it.
    static inline int argc_ = 1;
    static inline char name_[] = "unit_qt";
    static inline char* argv_[] = {name_, nullptr};
    static inline std::unique_ptr<QApplication> instance_;
};

// gtest takes ownership of the registered environment and calls its TearDown after the last test.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QApplication& qtApplication() {
    return QtEnvironment::application();
}

}  // namespace vazodizovo::testing
