// The viewer's scripted actions: each text gives the message the protocol's own encoders give.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/dev-viewer/viewer_actions.hpp"
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo::dev {
namespace {

using namespace std::chrono_literals;
using Action = PointerEvent::Action;
using Buttons = PointerEvent::Buttons;

// Each case pairs an action text with the exact step the parser must yield. Comparing whole
// variants checks both the chosen alternative and its fields. The cases cover the coordinate ends
// 0 and 65535, several buttons or modifiers joined with '+', signed scroll deltas up to 32767,
// runs of spaces and tabs, clipboard text kept verbatim after the first separator (trailing space
// included, empty allowed), and wait-pictures taking 10000ms when no timeout is given.
TEST(ViewerActions, TextsGiveTheProtocolsMessages) {
    struct Case {
        const char* text;
        std::variant<OutgoingMessage, SleepStep, WaitPicturesStep> step;
    } cases[] = {
        {"pointer move 100 200", pointerMessage({100, 200, {}, Action::move(), 0, 0})},
        {"pointer down 0 65535", pointerMessage({0, 65535, {Buttons::left}, Action::down(), 0, 0})},
        {"pointer down 1 2 buttons=right+middle",
         pointerMessage(
             {1, 2, {std::uint8_t(Buttons::right | Buttons::middle)}, Action::down(), 0, 0})},
        {"pointer up 1 2", pointerMessage({1, 2, {}, Action::up(), 0, 0})},
        {"pointer move 1 2 buttons=left",
         pointerMessage({1, 2, {Buttons::left}, Action::move(), 0, 0})},
        {"pointer scroll 5 6 -3 32767", pointerMessage({5, 6, {}, Action::scroll(), -3, 32767})},
        {"key down KeyA mods=shift+control",
         keyMessage({true,
                     {std::uint8_t(KeyEvent::Modifiers::shift | KeyEvent::Modifiers::control)},
                     "KeyA"})},
        {"  key   up\tEnter ", keyMessage({false, {}, "Enter"})},
        {"clipboard  Bonjour à tous ", clipboardMessage("Bonjour à tous ")},
        {"clipboard", clipboardMessage("")},
        {"quality 1000000 10", qualityMessage({1000000, 10})},
        {"display 1", displayMessage(1)},
        {"keyframe", keyframeRequest()},
        {"sleep 250", SleepStep{250ms}},
        {"wait-pictures 3", WaitPicturesStep{3, 10000ms}},
        {"wait-pictures 3 500", WaitPicturesStep{3, 500ms}},
    };
    // SCOPED_TRACE tags any failure with the case's text. The action must also keep that text
    // unchanged, surrounding whitespace included, as the "  key   up\tEnter " case shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto action = parseViewerAction(c.text);
        EXPECT_EQ(action.step, c.step);
        EXPECT_EQ(action.text, c.text);
    }
    // The encoders are the protocol's: the payloads decode back.
    auto key = std::get<OutgoingMessage>(parseViewerAction("key down KeyZ mods=alt").step);
    EXPECT_EQ(key.type, MsgType::key);
    EXPECT_EQ(KeyEvent::decode(key.payload), (KeyEvent{true, {KeyEvent::Modifiers::alt}, "KeyZ"}));
    auto quality = std::get<OutgoingMessage>(parseViewerAction("quality 500000 5").step);
    EXPECT_EQ(ProtoJSON::decode<SetQualityPayload>(quality.payload),
              (SetQualityPayload{500000, 5}));
}

// Every text here must be refused with a ViewerError of kind badAction. The list covers unknown
// verbs and sub-verbs, missing or extra arguments, a coordinate just past either end (65536, -1),
// a scroll delta of 40000, options given to the wrong verb or with unknown names, a bare word
// where an option is expected, non-numeric quality, display 256, and negative or fractional
// sleeps.
TEST(ViewerActions, UnreadableActionsAreRefused) {
    for (const char* text : {"",
                             "   ",
                             "fly",
                             "pointer jump 1 2",
                             "pointer move 1",
                             "pointer move 65536 1",
                             "pointer move -1 1",
                             "pointer move 1 2 3",
                             "pointer move 1 2 mods=shift",
                             "pointer down 1 2 buttons=thumb",
                             "pointer scroll 1 2 3",
                             "pointer scroll 1 2 40000 0",
                             "key left KeyA",
                             "key down",
                             "key down KeyA mods=hyper",
                             "key down KeyA shift",
                             "quality 1",
                             "quality fast 10",
                             "display 256",
                             "display",
                             "keyframe now",
                             "sleep -1",
                             "sleep 1.5",
                             "wait-pictures",
                             "wait-pictures 1 2 3"}) {
        SCOPED_TRACE(text);
        // Only ViewerError is caught, so any other exception type escapes and fails the test. A
        // parse that returns normally reaches ADD_FAILURE instead.
        try {
            parseViewerAction(text);
            ADD_FAILURE() << "accepted";
        } catch (const ViewerError& e) {
            EXPECT_EQ(e.kind(), ViewerError::Case::badAction);
        }
    }
}

TEST(ViewerActions, ScriptsSkipCommentsAndNameTheBadLine) {
    // The script mixes a comment line, a blank line, a CRLF line ending and an indented comment.
    // Exactly two actions must come out, so the trailing '\r' must be dropped and '#' lines must
    // be skipped even after leading spaces.
    std::istringstream script("# après les mots\n\nwait-pictures 1\r\n  # encore\nkeyframe\n");
    auto actions = parseViewerScript(script);
    ASSERT_EQ(actions.size(), 2u);
    // The expected value is built as the step's own variant type, so EXPECT_EQ compares like with
    // like.
    EXPECT_EQ(actions[0].step, (decltype(actions[0].step)(WaitPicturesStep{1, 10000ms})));
    EXPECT_EQ(actions[1].step, (decltype(actions[1].step)(keyframeRequest())));

    // The unknown verb sits on the third physical line. The blank second line still counts, so
    // numbering follows raw lines rather than parsed actions.
    std::istringstream bad("keyframe\n\nvoler 3\n");
    try {
        parseViewerScript(bad);
        FAIL() << "accepted";
    } catch (const ViewerError& e) {
        // Only the line number is checked in the description; the full text is printed if it is
        // missing.
        EXPECT_NE(e.description().find("ligne 3"), std::string::npos) << e.description();
    }
}

}  // namespace
}  // namespace vazodizovo::dev
