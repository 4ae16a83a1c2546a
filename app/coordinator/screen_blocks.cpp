/*
 * Builds the Block values that the screens are made of. make sets the kind, title and lines, and
 * each helper adds the icon, tone, action or field values its kind uses. checked holds both a
 * check box's state and whether a disclosure is open. fingerprintPanel and keychainPanel compose
 * whole blocks from ceremony and keychain data.
 */
#include <utility>

#include "app/coordinator/screen_parts.hpp"
#include "core/crypto/fingerprint_words.hpp"

namespace vazodizovo::screens {

// Every field not set here keeps its default from Block's declaration.
Block make(Kind kind, std::string title, std::vector<std::string> lines) {
    Block b;
    b.kind = kind;
    b.title = std::move(title);
    b.lines = std::move(lines);
    return b;
}

Block text(std::string line) {
    return make(Kind::text, std::move(line));
}
Block title(std::string line) {
    return make(Kind::title, std::move(line));
}
Block heading(std::string line) {
    return make(Kind::heading, std::move(line));
}
Block caption(std::string line) {
    return make(Kind::caption, std::move(line));
}
Block emphasis(std::string line) {
    return make(Kind::emphasis, std::move(line));
}

Block headline(std::string icon, std::string line, Tone tone) {
    Block b = make(Kind::headline, std::move(line));
    b.icon = std::move(icon);
    b.tone = tone;
    return b;
}

Block panel(std::string icon, std::string heading, std::vector<std::string> lines, Tone tone) {
    Block b = make(Kind::panel, std::move(heading), std::move(lines));
    b.icon = std::move(icon);
    b.tone = tone;
    return b;
}

Block button(std::string label, ScreenAction action, std::string icon, Tone tone) {
    Block b = make(Kind::button, std::move(label));
    b.action = action;
    b.icon = std::move(icon);
    b.tone = tone;
    return b;
}

Block choice(std::string icon, std::string label, std::string detail, Tone tone,
             ScreenAction action) {
    // The detail becomes the block's only line.
    Block b = make(Kind::choice, std::move(label), {std::move(detail)});
    b.icon = std::move(icon);
    b.tone = tone;
    b.action = action;
    return b;
}

Block checkBox(std::string label, bool checked, std::vector<std::string> lines,
               ScreenAction action) {
    Block b = make(Kind::checkBox, std::move(label), std::move(lines));
    b.checked = checked;
    b.action = action;
    return b;
}

Block textField(std::string label, std::string placeholder, std::string value,
                ScreenAction action) {
    Block b = make(Kind::textField, std::move(label));
    b.placeholder = std::move(placeholder);
    b.value = std::move(value);
    b.action = action;
    return b;
}

Block disclosure(std::string heading, std::vector<std::string> lines, bool open,
                 ScreenAction action) {
    Block b = make(Kind::disclosure, std::move(heading), std::move(lines));
    // For a disclosure, checked means the section is open.
    b.checked = open;
    b.action = action;
    return b;
}

// The phrase is split into separate words, so the words block gets one line per word under a fixed
// title and help text.
Block fingerprintPanel(const std::string& fingerprint) {
    // The words travel as the phrase the tunnel made; each is shown on its own.
    auto words = FingerprintWords::split(fingerprint);
    Block b = make(Kind::words, "Les quatre mots de cette séance", std::move(words));
    b.icon = "lock.shield.fill";
    b.help =
        "Ces quatre mots sont calculés sur votre Mac. Personne ne peut les choisir à votre "
        "place.";
    return b;
}

// Appends nothing when keychainNotice returns no notice. Otherwise it appends two blocks: a
// warning panel with the person's message, then a support disclosure with the technical lines.
void keychainPanel(const ScreenInputs& in, std::vector<Block>& out) {
    auto notice = keychainNotice(in.keychainMode, in.enrolledMac(), in.platform);
    if (!notice) {
        return;
    }
    out.push_back(panel("exclamationmark.triangle.fill", notice->title, {notice->clientMessage},
                        Tone::warning));
    out.push_back(disclosure("Détails pour le support", notice->technicalLines,
                             in.view.supportDetailsOpen, ScreenAction::toggleSupportDetails));
}

}  // namespace vazodizovo::screens
