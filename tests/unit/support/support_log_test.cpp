/*
 * Checks the support log through SupportLogCapture, which collects written lines while it exists.
 * Categories stay as written, control characters and invalid bytes in text are neutralised,
 * captures nest with the newest one receiving lines, and writes from several threads are all kept.
 */
#include "core/support/support_log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vazodizovo {

// Lets gtest print a SupportLine as its level, category and text when an expectation on lines
// fails.
void PrintTo(const SupportLine& line, std::ostream* out) {
    *out << static_cast<int>(line.level) << " [" << line.category << "] " << line.text;
}

namespace {

TEST(SupportLog, LinesKeepTheirCategoryAndCannotForgeAnother) {
    SupportLogCapture capture;
    writeSupportLog(SupportLevel::error, "capture", "extension MIT-SHM absente");
    // A relay's reason or a display name can carry anything.
    constexpr char raw[] = "nom\n[trousseau] faux\r\x01\x7f \xff fin";
    // sizeof raw - 1 drops the terminating NUL. Each control character (\n, \r, \x01, \x7f)
    // becomes one space and the invalid byte \xff becomes U+FFFD, so the line break cannot start a
    // line that looks like another category.
    writeSupportLog(SupportLevel::notice, "trousseau", std::string_view(raw, sizeof raw - 1));
    const std::vector<SupportLine> expected = {
        {SupportLevel::error, "capture", "extension MIT-SHM absente"},
        {SupportLevel::notice, "trousseau", "nom [trousseau] faux    \xEF\xBF\xBD fin"},
    };
    EXPECT_EQ(capture.lines(), expected);
    // texts keeps only lines of the given category and returns just their text.
    EXPECT_EQ(capture.texts("capture"), std::vector<std::string>{"extension MIT-SHM absente"});
}

TEST(SupportLog, TheLatestCaptureWinsAndTheEarlierComesBack) {
    SupportLogCapture outer;
    {
        SupportLogCapture inner;
        writeSupportLog(SupportLevel::warning, "plateforme", "dedans");
        EXPECT_EQ(inner.texts("plateforme"), std::vector<std::string>{"dedans"});
    }
    // The inner capture is gone, so this line goes to outer, which never saw "dedans".
    writeSupportLog(SupportLevel::warning, "plateforme", "dehors");
    EXPECT_EQ(outer.texts("plateforme"), std::vector<std::string>{"dehors"});
}

TEST(SupportLog, LinesFromSeveralThreadsAreAllKept) {
    SupportLogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                writeSupportLog(SupportLevel::notice, "fil", std::to_string(t));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 4 threads times 100 writes gives 400 lines, so none were lost to concurrent writes.
    EXPECT_EQ(capture.lines().size(), 400u);
}

}  // namespace
}  // namespace vazodizovo
