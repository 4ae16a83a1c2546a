/*
 * Checks the X11 clipboard backend on a private Xvfb server, with XClipboardPeer clients on the
 * same display acting as reader, as another owner and as a clipboard manager. What the board
 * writes is read back by the reader in several targets (UTF-8, Latin-1, MULTIPLE, INCR for large
 * data), and the board in turn reads what a peer owner offers. A peer answers only between
 * startServing and stopServing, so tests call own, startServing, the operation under test and
 * stopServing in that order. ClipboardGuard is checked writing over and restoring earlier content,
 * snapshots are checked for the targets they ask and their size bound, and the last cases cover
 * the shutdown hand-off and a missing display.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/input/clipboard_x11.hpp"
#include "core/input/clipboard_guard.hpp"
#include "tests/integration/input/x_clipboard_peer.hpp"
#include "tests/support/xvfb.hpp"

namespace vazodizovo {
namespace {

using test::PeerItem;
using test::XClipboardPeer;
using test::Xvfb;

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Non-text data: byte i is (i*131) xor (i>>8), truncated to a char, so the result holds NULs and
// high bytes; for example i=2 gives 262, kept as 6.
std::string binary(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131) ^ (i >> 8));
    }
    return s;
}

class X11ClipboardTest : public ::testing::Test {
  protected:
    // A 320 by 240 screen with no extra server arguments.
    Xvfb xvfb{Xvfb::Options{320, 240, {}}};
    // Members are initialized in declaration order, so the server is running before the board and
    // the peers connect to its display.
    std::shared_ptr<ClipboardAccess> board =
        makeX11Clipboard({xvfb.display(), std::chrono::milliseconds(500)});
    XClipboardPeer reader{xvfb.display()};
    XClipboardPeer owner{xvfb.display()};
};

TEST_F(X11ClipboardTest, OtherClientsReadWhatWasWritten) {
    const std::string text = "Bonjour : é, ü et € — 😀";
    board->writeString(text);
    auto utf8 = reader.read("UTF8_STRING");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->type, "UTF8_STRING");
    EXPECT_EQ(utf8->data, text);
    EXPECT_FALSE(utf8->incr);
    auto latin1 = reader.read("STRING");
    ASSERT_TRUE(latin1);
    EXPECT_EQ(latin1->type, "STRING");
    // é and ü become single Latin-1 bytes, and each character with no Latin-1 form (euro sign,
    // dash, emoji) becomes '?'.
    EXPECT_EQ(latin1->data, "Bonjour : \xE9, \xFC et ? ? ?");
    auto plain = reader.read("text/plain;charset=utf-8");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->data, text);
    auto targets = reader.targets();
    // The targets list may hold more than these four; only their presence is required.
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
        EXPECT_TRUE(contains(targets, t)) << t;
    }
    EXPECT_FALSE(reader.read("image/png"));
    EXPECT_EQ(board->readString(), text);
}

// Clipboard managers fetch several targets at once.
TEST_F(X11ClipboardTest, ServesMultiple) {
    board->writeString("plusieurs à la fois");
    // One request asks for four targets, one of them not offered; each gets its own answer, and
    // the missing one comes back empty.
    auto got = reader.readMultiple({"UTF8_STRING", "image/png", "STRING", "TARGETS"});
    ASSERT_EQ(got.size(), 4u);
    ASSERT_TRUE(got["UTF8_STRING"]);
    EXPECT_EQ(got["UTF8_STRING"]->data, "plusieurs à la fois");
    EXPECT_FALSE(got["image/png"]);
    ASSERT_TRUE(got["STRING"]);
    EXPECT_EQ(got["STRING"]->data, "plusieurs \xE0 la fois");
    ASSERT_TRUE(got["TARGETS"]);
    EXPECT_EQ(got["TARGETS"]->type, "ATOM");
}

TEST_F(X11ClipboardTest, LargeTextGoesThroughIncr) {
    // A letter every 97 bytes makes the 256 KiB distinct enough that a misplaced or repeated chunk
    // changes the data.
    std::string text(256 * 1024, 'x');
    for (std::size_t i = 0; i < text.size(); i += 97) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    board->writeString(text);
    auto got = reader.read("UTF8_STRING");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->incr);
    EXPECT_EQ(got->type, "UTF8_STRING");
    EXPECT_EQ(got->data, text);
    // Twice in a row, and the small targets still answer directly.
    EXPECT_EQ(reader.read("UTF8_STRING")->data, text);
    // After two large INCR transfers, the small TARGETS answer still arrives in one piece.
    EXPECT_FALSE(reader.read("TARGETS")->incr);
}

TEST_F(X11ClipboardTest, ReadsAnotherOwnersText) {
    struct Case {
        std::vector<PeerItem> items;
        std::optional<std::string> expected;
    };
    const std::string big(300 * 1024, 'z');
    // The cases: UTF8_STRING is preferred when STRING is offered too; Latin-1-only text comes back
    // as UTF-8; 300 KiB arrives through INCR; an image alone gives no text.
    const Case cases[] = {
        {{{"UTF8_STRING", "UTF8_STRING", "copié ✓"}, {"STRING", "STRING", "copi\xE9 ?"}},
         "copié ✓"},
        {{{"STRING", "STRING", "d\xE9j\xE0"}}, "déjà"},  // Latin-1 only
        {{{"UTF8_STRING", "UTF8_STRING", big}}, big},    // through INCR
        {{{"image/png", "image/png", "\x89PNG"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        owner.own(c.items);
        owner.startServing();
        EXPECT_EQ(board->readString(), c.expected) << c.items.front().target;
        // Each case stops serving before the next one takes ownership with its own items.
        owner.stopServing();
    }
}

TEST_F(X11ClipboardTest, SilentOwnerTimesOut) {
    // Without startServing the owner never answers, so both calls below can only end when the
    // board's timeout runs out.
    owner.own({{"UTF8_STRING", "UTF8_STRING", "jamais"}});  // and never answers
    EXPECT_EQ(board->readString(), std::nullopt);
    EXPECT_EQ(board->takeSnapshot(), std::nullopt);
    // The clipboard still works afterwards.
    board->writeString("après");
    // A timed-out request must not leave the board unable to own and serve afterwards.
    EXPECT_EQ(reader.read("UTF8_STRING")->data, "après");
}

TEST_F(X11ClipboardTest, NobodyOwnsIt) {
    EXPECT_EQ(board->readString(), std::nullopt);
    auto snap = board->takeSnapshot();
    ASSERT_TRUE(snap);
    // With no owner, readString gives nullopt but the snapshot succeeds with no items, which tells
    // an empty clipboard apart from a failed read.
    EXPECT_TRUE(snap->items.empty());
}

TEST_F(X11ClipboardTest, GuardKeepsThePersonsNewerCopy) {
    // The guard exists before the owner takes the clipboard, so write has to take the snapshot of
    // what is there at that moment.
    ClipboardGuard guard(board);
    owner.own({{"UTF8_STRING", "UTF8_STRING", "avant"}});
    owner.startServing();
    ASSERT_TRUE(guard.write("de l'opérateur"));
    owner.stopServing();
    EXPECT_EQ(reader.read("UTF8_STRING")->data, "de l'opérateur");

    owner.own({{"UTF8_STRING", "UTF8_STRING", "copié ensuite"}});
    owner.startServing();
    // Another owner took the clipboard after the guard's write, so restore refuses and that newer
    // copy stays.
    EXPECT_FALSE(guard.restore());
    EXPECT_EQ(reader.read("UTF8_STRING")->data, "copié ensuite");
}

TEST_F(X11ClipboardTest, GuardGivesBackAnImageAndItsOtherTargets) {
    const std::string png = "\x89PNG\r\n\x1a\n" + binary(100 * 1024);  // through INCR both ways
    owner.own({{"image/png", "image/png", png}, {"text/uri-list", "text/uri-list", "file:///a"}});
    owner.startServing();
    // The guard is made while the owner serves, so its write captures the image and the URI list
    // before the board takes over.
    ClipboardGuard guard(board);
    ASSERT_TRUE(guard.write("de l'opérateur"));
    owner.stopServing();
    EXPECT_EQ(reader.read("UTF8_STRING")->data, "de l'opérateur");
    // While the guard's text holds the clipboard, the image is no longer offered.
    EXPECT_FALSE(reader.read("image/png"));

    EXPECT_TRUE(guard.restore());
    auto image = reader.read("image/png");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->type, "image/png");
    EXPECT_EQ(image->data, png);
    EXPECT_EQ(reader.read("text/uri-list")->data, "file:///a");
    // A restore offers only the captured targets, not the guard's text target.
    EXPECT_FALSE(reader.read("UTF8_STRING"));
    auto targets = reader.targets();
    EXPECT_TRUE(contains(targets, "image/png"));
    EXPECT_FALSE(contains(targets, "UTF8_STRING"));
}

// A snapshot asks for data targets only, and stops at its size bound.
TEST_F(X11ClipboardTest, SnapshotSkipsRequestsWithSideEffectsAndStaysBounded) {
    // A second clipboard whose last option is a 150 KiB size bound.
    auto small = makeX11Clipboard({xvfb.display(), std::chrono::milliseconds(500),
                                   std::chrono::milliseconds(5000), 150 * 1024});
    // Worked through: text/html is 11 bytes and the PNG 100 KiB, about 100 KiB in all; the BMP
    // would take the total near 200 KiB, past 150 KiB.
    const std::vector<PeerItem> offered = {
        {"DELETE", "NULL", ""},
        {"text/html", "text/html", "<b>gras</b>"},
        {"INSERT_SELECTION", "NULL", ""},
        {"image/png", "image/png", binary(100 * 1024)},
        {"MULTIPLE", "ATOM_PAIR", ""},
        {"image/bmp", "image/bmp", binary(100 * 1024)},  // over the bound: left out
        {"TIMESTAMP", "INTEGER", std::string(4, '\0')},
        {"SAVE_TARGETS", "NULL", ""},
        {"INSERT_PROPERTY", "NULL", ""},
    };
    owner.own(offered);
    owner.startServing();
    auto snap = small->takeSnapshot();
    owner.stopServing();
    ASSERT_TRUE(snap);
    std::vector<std::string> taken;
    for (const auto& item : snap->items) {
        taken.push_back(item.target);
    }
    // The kept items come in the order offered.
    EXPECT_EQ(taken, (std::vector<std::string>{"text/html", "image/png"}));
    EXPECT_EQ(snap->items[1].data, offered[3].data);
    // requested lists every target asked of the owner; none of them may be a target with side
    // effects.
    for (const auto& t : owner.requested()) {
        for (const char* forbidden : {"DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "MULTIPLE",
                                      "TIMESTAMP", "SAVE_TARGETS"}) {
            EXPECT_NE(t, forbidden);
        }
    }
}

TEST_F(X11ClipboardTest, GuardRestoresPreviousText) {
    owner.own({{"UTF8_STRING", "UTF8_STRING", "avant"}, {"STRING", "STRING", "avant"}});
    owner.startServing();
    ClipboardGuard guard(board);
    ASSERT_TRUE(guard.write("un"));
    // Two writes in a row: restore must give back the content from before the first, not the text
    // of the first.
    ASSERT_TRUE(guard.write("deux"));
    owner.stopServing();
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(reader.read("UTF8_STRING")->data, "avant");
    EXPECT_EQ(board->readString(), "avant");
}

// At shutdown the owned content goes to the clipboard manager and outlives the agent.
TEST_F(X11ClipboardTest, ShutdownHandsTheContentToTheManager) {
    XClipboardPeer manager{xvfb.display()};
    // The manager peer owns the CLIPBOARD_MANAGER selection with no items of its own.
    manager.own({}, "CLIPBOARD_MANAGER");
    std::atomic<bool> asked{false};
    // The handler returns false for any request other than SAVE_TARGETS; for that one it reads
    // each target but TARGETS from the board, still the CLIPBOARD owner, takes CLIPBOARD with
    // those items and replies with success.
    manager.startServing([&](const xcb_selection_request_event_t& req) {
        if (req.target != manager.atom("SAVE_TARGETS")) {
            return false;
        }
        asked = true;
        std::vector<PeerItem> saved;
        for (const auto& t : manager.targets()) {
            if (t == "TARGETS") {
                continue;
            }
            if (auto r = manager.read(t)) {
                saved.push_back({t, r->type, r->data});
            }
        }
        manager.own(saved);  // CLIPBOARD, now served by the manager
        manager.reply(req, true);
        return true;
    });
    const std::string text(200 * 1024, 'm');
    board->writeString(text);
    // Dropping the board starts the shutdown; the test expects the manager to have been asked, and
    // to hold the text, as soon as reset returns.
    board.reset();
    EXPECT_TRUE(asked);
    auto got = reader.read("UTF8_STRING");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, text);
    manager.stopServing();
}

TEST_F(X11ClipboardTest, ShutdownWithoutManagerDoesNotWait) {
    board->writeString("seul");
    board.reset();  // no CLIPBOARD_MANAGER: nothing to wait for
    // The reader waits only 300 ms: with nobody owning CLIPBOARD after shutdown, nothing answers.
    EXPECT_FALSE(reader.read("UTF8_STRING", "CLIPBOARD", std::chrono::milliseconds(300)));
}

TEST(X11ClipboardNoDisplay, HoldsNothing) {
    // On an unreachable display the board drops writes and reports nullopt instead of throwing.
    auto board = makeX11Clipboard({":no-such-display"});
    board->writeString("perdu");
    EXPECT_EQ(board->readString(), std::nullopt);
    EXPECT_EQ(board->takeSnapshot(), std::nullopt);
}

}  // namespace
}  // namespace vazodizovo
