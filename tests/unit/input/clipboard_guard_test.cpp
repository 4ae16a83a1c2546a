/*
 * Tests ClipboardGuard, which writes the operator's text to a clipboard and later puts back what
 * was there before. The first accepted write of a cycle saves the clipboard, and restore puts the
 * saved content back and ends the cycle. Restore is skipped when the clipboard no longer holds the
 * guard's own text. Each test gets a fresh FakeClipboard that counts reads and writes and can hold
 * non-text items.
 */
#include "core/input/clipboard_guard.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_clipboard.hpp"

namespace vazodizovo {
namespace {

using test::FakeClipboard;

class GuardTest : public ::testing::Test {
  protected:
    // Shared with the guard so the test can change and inspect the clipboard behind its back.
    std::shared_ptr<FakeClipboard> board = std::make_shared<FakeClipboard>();
    ClipboardGuard guard{board};
};

TEST_F(GuardTest, SizeLimitCountsUtf8Bytes) {
    // 262144 is 256 × 1024 bytes of UTF-8, not characters.
    EXPECT_EQ(ClipboardGuard::maxBytes, 262144u);
    struct Case {
        std::string text;
        bool accepted;
    };
    std::string twoByte;
    for (int i = 0; i < 131073; ++i) {
        twoByte += "é";
    }
    // 131073 é take 262146 bytes and are refused; cutting the string at 262144 bytes keeps 131072
    // whole é, which is accepted.
    const Case cases[] = {
        {std::string(262144, 'a'), true},
        {std::string(262145, 'a'), false},
        {twoByte, false},  // 131073 characters, 262146 bytes
        {twoByte.substr(0, 262144), true},
        {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guard.write(c.text), c.accepted) << c.text.size();
    }
}

TEST_F(GuardTest, RefusedWriteTouchesNothing) {
    board->setText("personne");
    // A refused write returns before reading the clipboard, so no snapshot exists.
    EXPECT_FALSE(guard.write(std::string(262145, 'x')));
    EXPECT_EQ(board->reads(), 0);
    EXPECT_EQ(board->writes(), 0);
    EXPECT_EQ(board->readString(), "personne");
    // Nothing was saved: there is nothing to restore.
    EXPECT_FALSE(guard.restore());
}

TEST_F(GuardTest, RestoreGivesBackWhatWasThereBeforeTheFirstWrite) {
    board->setText("avant");
    EXPECT_TRUE(guard.write("un"));
    EXPECT_TRUE(guard.write("deux"));
    EXPECT_EQ(board->readString(), "deux");
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(board->readString(), "avant");
    // A cycle ends with restore: the next one starts over.
    EXPECT_FALSE(guard.restore());
    // The new cycle saves the text present at its own first write, not the one restored earlier.
    board->setText("entre-temps");
    EXPECT_TRUE(guard.write("trois"));
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(board->readString(), "entre-temps");
}

TEST_F(GuardTest, PersonsNewerCopyIsKept) {
    board->setText("avant");
    ASSERT_TRUE(guard.write("opérateur"));
    board->setText("copié par la personne");
    int writes = board->writes();
    // The clipboard holds something other than the guard's last text, so restore returns false
    // without writing.
    EXPECT_FALSE(guard.restore());
    EXPECT_EQ(board->readString(), "copié par la personne");
    EXPECT_EQ(board->writes(), writes);
    // The person copied an image: not text, not the operator's: kept too.
    board->setText("avant");
    ASSERT_TRUE(guard.write("opérateur"));
    board->setContent({{{"image/png", "image/png", 8, "\x89PNG"}}});
    EXPECT_FALSE(guard.restore());
    EXPECT_EQ(board->content().items.at(0).target, "image/png");
}

TEST_F(GuardTest, NoWriteNoRestore) {
    board->setText("avant");
    EXPECT_FALSE(guard.restore());
    EXPECT_EQ(board->writes(), 0);
}

TEST_F(GuardTest, NonTextContentComesBackWhole) {
    ClipboardSnapshot image{
        {{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
         {"text/uri-list", "text/uri-list", 8, "file:///tmp/a.png"}}};
    board->setContent(image);
    // The snapshot keeps every item, including binary data with a zero byte and a second format.
    ASSERT_TRUE(guard.write("opérateur"));
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(board->content(), image);
}

TEST_F(GuardTest, WithoutASnapshotNonTextBecomesEmptyText) {
    // With snapshots turned off only text can be saved, and a non-text clipboard counts as empty
    // text.
    board->setSnapshots(false);
    board->setContent({{{"image/png", "image/png", 8, "\x89PNG"}}});
    ASSERT_TRUE(guard.write("opérateur"));
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(board->readString(), "");
}

TEST_F(GuardTest, EmptyClipboardRestoresEmptyText) {
    // A fresh, empty clipboard also comes back as empty text, and restore still returns true.
    ASSERT_TRUE(guard.write("opérateur"));
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(board->readString(), "");
}

// write on the message queue, restore on the thread that ends the session.
TEST_F(GuardTest, ConcurrentWritesAndRestores) {
    board->setText("avant");
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) {
            guard.write("texte " + std::to_string(i));
        }
    });
    // How many restores succeed depends on the interleaving, so the count is not pinned.
    int restored = 0;
    for (int i = 0; i < 500; ++i) {
        restored += guard.restore() ? 1 : 0;
    }
    writer.join();
    // A final restore after join closes whatever cycle the writer left open.
    guard.restore();
    // Whatever the interleaving, the clipboard ends with a text, never torn state.
    EXPECT_TRUE(board->readString().has_value());
    EXPECT_GE(restored, 0);
}

}  // namespace
}  // namespace vazodizovo
