/*
 * Turns the one-line text form of viewer actions into ViewerAction values, each holding an
 * outgoing protocol message, a sleep or a wait for decoded pictures. parseViewerScript reads a
 * stream line by line, skips blank and '#' lines, and hands each remaining line to
 * parseViewerAction. parseViewerAction builds a Parser over the words that text::fields finds in
 * the line and dispatches on the first word. The verb helpers check the word count, convert
 * numbers with number and integer and key=value options with option and flags, then wrap the
 * result with builders such as pointerMessage. Each parse failure is thrown as
 * ViewerError::badAction with the whole line, and the script reader rethrows it naming the line
 * number instead.
 */
#include "tools/dev-viewer/viewer_actions.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "core/support/text.hpp"
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo::dev {

namespace {

// Parses the whole of s as a base-10 Int, or gives nothing. Leading whitespace, '+', an empty text
// or a value outside Int's range all fail, so "300" fails as uint8_t and "-1" fails for any
// unsigned type.
template <class Int>
std::optional<Int> number(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Checking end rejects partial parses: on "12x" from_chars succeeds on "12" but stops before
    // 'x'.
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// "left+right", "none": the bits of the names in `table`.
std::optional<std::uint8_t> flags(
    std::string_view s, std::initializer_list<std::pair<std::string_view, std::uint8_t>> table) {
    // "none" counts only as the whole text; in "left+none" the name "none" must be in the table.
    if (s == "none") {
        return std::uint8_t{0};
    }
    std::uint8_t bits = 0;
    // Each '+'-separated name ORs in its bit, so "left+right" gives left|right and a repeated name
    // changes nothing. An empty text gives 0, and a trailing '+' ends the loop, but an empty name
    // between two '+' is unknown.
    while (!s.empty()) {
        auto plus = s.find('+');
        auto name = s.substr(0, plus);
        bool found = false;
        for (const auto& [n, bit] : table) {
            if (n == name) {
                bits |= bit;
                found = true;
            }
        }
        if (!found) {
            return std::nullopt;
        }
        // With no '+', the whole rest was the last name, and emptying s ends the loop.
        s = plus == std::string_view::npos ? std::string_view{} : s.substr(plus + 1);
    }
    return bits;
}

// Holds views into the caller's line, so it must not outlive it; parseViewerAction uses it only
// for one parse call.
class Parser {
  public:
    explicit Parser(std::string_view line) : line_(line), w_(text::fields(line)) {}

    ViewerAction parse() {
        if (w_.empty()) {
            throw bad("action vide");
        }
        auto verb = w_[0];
        if (verb == "pointer") {
            return make(pointer());
        }
        if (verb == "key") {
            return make(key());
        }
        if (verb == "clipboard") {
            // The clipboard text runs from the start of the second word to the end of the line, so
            // spacing between later words is kept. The offset of w_[1] within line_ is valid only
            // because the words view line_ itself. With no second word the text is empty.
            auto rest = w_.size() > 1
                            ? line_.substr(static_cast<std::size_t>(w_[1].data() - line_.data()))
                            : std::string_view{};
            return make(clipboardMessage(rest));
        }
        if (verb == "quality") {
            // Each exact count comes before integer reads those positions, so w_.at never goes out
            // of range.
            count(3);
            return make(qualityMessage(
                {integer<std::int64_t>(1, "débit"), integer<std::int64_t>(2, "images/s")}));
        }
        if (verb == "display") {
            count(2);
            return make(displayMessage(integer<std::uint8_t>(1, "écran")));
        }
        if (verb == "keyframe") {
            count(1);
            return make(keyframeRequest());
        }
        if (verb == "sleep") {
            count(2);
            // The uint32 limit caps a sleep at 4294967295 ms.
            return make(SleepStep{std::chrono::milliseconds(integer<std::uint32_t>(1, "durée"))});
        }
        if (verb == "wait-pictures") {
            if (w_.size() != 2 && w_.size() != 3) {
                throw bad("wait-pictures N [DÉLAI_MS]");
            }
            WaitPicturesStep step;
            step.pictures = integer<std::uint64_t>(1, "nombre d'images");
            // Without a third word the step keeps WaitPicturesStep's default timeout of 10000 ms.
            if (w_.size() == 3) {
                step.timeout = std::chrono::milliseconds(integer<std::uint32_t>(2, "délai"));
            }
            return make(step);
        }
        throw bad("verbe inconnu");
    }

  private:
    template <class Step>
    ViewerAction make(Step step) {
        return ViewerAction{std::string(line_), std::move(step)};
    }

    // Returns rather than throws, so callers write `throw bad(...)`. The error names the whole
    // line.
    ViewerError bad(const std::string& why) const {
        return ViewerError::badAction(std::string(line_), why);
    }

    // The count includes the verb, so "keyframe" needs exactly 1 word.
    void count(std::size_t n) const {
        if (w_.size() != n) {
            throw bad("nombre de mots inattendu");
        }
    }

    template <class Int>
    Int integer(std::size_t i, const char* what) const {
        auto v = number<Int>(w_.at(i));
        if (!v) {
            // The same text is used for non-numeric words such as "abc", not only for values out
            // of range.
            throw bad(std::string(what) + " hors limites");
        }
        return *v;
    }

    // The value of `key` among the key=value words from position `from`; no other key may appear.
    std::optional<std::string_view> option(std::size_t from, std::string_view key) const {
        std::optional<std::string_view> found;
        for (std::size_t i = from; i < w_.size(); ++i) {
            auto word = w_[i];
            auto eq = word.find('=');
            if (eq == std::string_view::npos) {
                throw bad("mot inattendu : " + std::string(word));
            }
            if (word.substr(0, eq) != key) {
                throw bad("option inconnue : " + std::string(word));
            }
            found = word.substr(eq + 1);
        }
        return found;
    }

    OutgoingMessage pointer() const {
        // At least four words are needed before reading x and y, which as uint16 range from 0 to
        // 65535.
        if (w_.size() < 4) {
            throw bad("pointer ACTION X Y …");
        }
        PointerEvent e;
        auto action = w_[1];
        e.x = integer<std::uint16_t>(2, "x");
        e.y = integer<std::uint16_t>(3, "y");
        // Scroll takes exactly two signed 16-bit deltas and accepts no options.
        if (action == "scroll") {
            count(6);
            e.action = PointerEvent::Action::scroll();
            e.scrollX = integer<std::int16_t>(4, "défilement horizontal");
            e.scrollY = integer<std::int16_t>(5, "défilement vertical");
            return pointerMessage(e);
        }
        if (action == "move") {
            e.action = PointerEvent::Action::move();
        } else if (action == "down") {
            e.action = PointerEvent::Action::down();
            // A bare "pointer down X Y" presses the left button. A buttons= option replaces this,
            // and "buttons=none" gives a press with no button.
            e.buttons.rawValue = PointerEvent::Buttons::left;  // a plain click
        } else if (action == "up") {
            e.action = PointerEvent::Action::up();
        } else {
            throw bad("action de pointeur inconnue");
        }
        if (auto b = option(4, "buttons")) {
            auto bits = flags(*b, {{"left", PointerEvent::Buttons::left},
                                   {"right", PointerEvent::Buttons::right},
                                   {"middle", PointerEvent::Buttons::middle}});
            if (!bits) {
                throw bad("boutons inconnus");
            }
            e.buttons.rawValue = *bits;
        }
        return pointerMessage(e);
    }

    OutgoingMessage key() const {
        if (w_.size() < 3 || (w_[1] != "down" && w_[1] != "up")) {
            throw bad("key down|up CODE …");
        }
        KeyEvent e;
        e.down = w_[1] == "down";
        // The key code is taken as written and not checked here.
        e.code = std::string(w_[2]);
        if (auto m = option(3, "mods")) {
            auto bits = flags(*m, {{"shift", KeyEvent::Modifiers::shift},
                                   {"control", KeyEvent::Modifiers::control},
                                   {"alt", KeyEvent::Modifiers::alt},
                                   {"meta", KeyEvent::Modifiers::meta}});
            if (!bits) {
                throw bad("modificateurs inconnus");
            }
            e.mods.rawValue = *bits;
        }
        return keyMessage(e);
    }

    std::string_view line_;
    std::vector<std::string_view> w_;
};

}  // namespace

OutgoingMessage pointerMessage(const PointerEvent& event) {
    return {MsgType::pointer, event.encode()};
}

OutgoingMessage keyMessage(const KeyEvent& event) {
    return {MsgType::key, event.encode()};
}

OutgoingMessage clipboardMessage(std::string_view text) {
    return {MsgType::clipboard, toBytes(text)};
}

OutgoingMessage qualityMessage(const SetQualityPayload& quality) {
    return {MsgType::setQuality, ProtoJSON::encode(quality)};
}

// The display ID is the whole payload, as one byte.
OutgoingMessage displayMessage(std::uint8_t displayID) {
    return {MsgType::setDisplay, Bytes{displayID}};
}

// A keyframe request carries an empty payload.
OutgoingMessage keyframeRequest() {
    return {MsgType::reqKeyframe, {}};
}

// The temporary Parser lives until the call returns, and make copies the line into a std::string,
// so the action owns its text.
ViewerAction parseViewerAction(std::string_view line) {
    return Parser(line).parse();
}

std::vector<ViewerAction> parseViewerScript(std::istream& in) {
    std::vector<ViewerAction> actions;
    std::string line;
    // Blank and comment lines are counted too, so the number matches the line in the file.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Drops the '\r' of CRLF files, which would otherwise end the last word or the clipboard
        // text.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        try {
            actions.push_back(parseViewerAction(line));
        } catch (const ViewerError& e) {
            // Replaces the action text with "ligne N" and keeps the inner description, which
            // already quotes the line.
            throw ViewerError::badAction("ligne " + std::to_string(number), e.description());
        }
    }
    return actions;
}

}  // namespace vazodizovo::dev
