/*
 * Turns the screen model that the window draws into plain text lines and a numbered list of
 * choices. renderTerminalScreen builds the model with every section unfolded and feeds its
 * banners, body and pinned blocks through Printer, which appends lines (with the window's button
 * wording rewritten for typing) and collects choices in order. printTerminalScreen then numbers
 * those choices from 1 and puts the stop button at 0. Form fields answered by prompt are left out,
 * since the terminal front end asks them one at a time.
 */
#include "app/terminal/terminal_screens.hpp"

#include <string_view>

#include "core/crypto/fingerprint_words.hpp"
#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

using Kind = Block::Kind;

// The window's sentences that point at its buttons; here choices are typed.
struct Rewording {
    std::string_view window;
    std::string_view terminal;
};
// Each pair is applied in turn over the whole text, so a later pair sees the result of the earlier
// ones.
constexpr Rewording kTypedWording[] = {
    {"Vous gardez la main : le bouton rouge, en bas de cette fenêtre, arrête tout "
     "immédiatement.",
     "Vous gardez la main : tapez 0 puis Entrée, et tout s'arrête immédiatement."},
    {"vous pouvez tout arrêter avec le bouton rouge.",
     "vous pouvez tout arrêter en tapant 0 puis Entrée."},
    {"Vous pouvez y mettre fin immédiatement : le bouton rouge, en bas de cette fenêtre, arrête "
     "tout.",
     "Vous pouvez y mettre fin immédiatement : tapez 0 puis Entrée, et tout s'arrête."},
    {"vous pouvez tout arrêter d'un seul clic, à n'importe quel moment.",
     "vous pouvez tout arrêter en tapant 0, à n'importe quel moment."},
    {"Ce bouton demande un code", "Ce choix demande un code"},
    // The request is offered even before the screen may be seen (it then ends saying why).
    {"Ce bouton s'activera dès que", "Ce choix n'aboutira que lorsque"},
    {"Ce bouton vérifie de nouveau", "Ce choix vérifie de nouveau"},
};

std::string terminalWording(std::string text) {
    for (const auto& r : kTypedWording) {
        // The search resumes after the inserted replacement, so text that repeats the searched
        // sentence is not replaced again and the loop always ends.
        for (auto at = text.find(r.window); at != std::string::npos;
             at = text.find(r.window, at + r.terminal.size())) {
            text.replace(at, r.window.size(), r.terminal);
        }
    }
    return text;
}

class Printer {
  public:
    explicit Printer(bool withCountdown) : withCountdown_(withCountdown) {}

    void line(const std::string& text) {
        if (!text.empty()) {
            // Empty texts add no line, so an absent title or help leaves no gap.
            screen_.lines.push_back(terminalWording(text));
        }
    }
    void blank() {
        // A blank is never added at the top or after another blank, so repeated calls collapse
        // into one empty line.
        if (!screen_.lines.empty() && !screen_.lines.back().empty()) {
            screen_.lines.emplace_back();
        }
    }
    void choice(const std::string& label, ScreenAction action) {
        screen_.choices.push_back({label, action});
    }

    void banner(const BannerModel& b) {
        if (b.title.empty()) {
            line("/!\\ " + b.message);
        } else {
            line("/!\\ " + b.title);
            line(b.message);
        }
        // A banner's action becomes a numbered choice, in order with the body's choices.
        if (b.action != ScreenAction::none) {
            choice(b.actionLabel, b.action);
        }
        blank();
    }

    void block(const Block& b) {
        if (isAskedByPrompt(b)) {
            return;
        }
        switch (b.kind) {
            case Kind::heading:
            case Kind::separator:
                blank();
                line(b.title);
                break;
            case Kind::title:
            case Kind::text:
            case Kind::emphasis:
            case Kind::caption:
            case Kind::headline:
            case Kind::code:
                line(b.title);
                break;
            case Kind::countdown:
                // Left out of the comparison rendering, so the countdown's changes alone do not
                // count as a new screen.
                if (withCountdown_) {
                    line(b.title);
                }
                break;
            case Kind::words:
                blank();
                line(b.title);
                line(text::joined(b.lines, FingerprintWords::separator));
                line(b.help);
                break;
            case Kind::panel:
                blank();
                panel(b);
                break;
            case Kind::steps:
                for (std::size_t i = 0; i < b.lines.size(); ++i) {
                    line(std::to_string(i + 1) + ". " + b.lines[i]);
                }
                break;
            case Kind::permission:
                // The marker shows whether the permission is granted; its button, when labelled,
                // becomes a choice.
                line((b.checked ? "[ok] " : "[!] ") + b.title);
                lines(b.lines);
                line(b.help);
                if (!b.buttonLabel.empty()) {
                    choice(b.buttonLabel, b.action);
                }
                break;
            case Kind::choice:
                // A choice the window greys out cannot be typed either.
                if (b.enabled) {
                    // The label joins the title and the first line: "Title — first line".
                    choice(b.lines.empty() ? b.title : b.title + " — " + b.lines.front(), b.action);
                }
                break;
            case Kind::button:
                // Offered even when the window greys it out: without the screen permission the
                // request then ends as the start failure that says why.
                if (b.enabled || b.action == ScreenAction::requestSession) {
                    choice(b.title, b.action);
                }
                break;
            case Kind::checkBox:
                line(std::string(b.checked ? "[x] " : "[ ] ") + b.title);
                lines(b.lines);
                if (b.enabled) {
                    choice(b.title, b.action);
                }
                break;
            // Text fields print nothing; the form's fields are asked by prompt instead.
            case Kind::textField:
                break;
            case Kind::disclosure:
                if (b.lines.empty()) {
                    blank();
                    line(b.title);
                } else {
                    line(b.title + " :");
                    for (const auto& l : b.lines) {
                        line("  " + l);
                    }
                }
                break;
        }
    }

    TerminalScreen take() { return std::move(screen_); }

  private:
    void lines(const std::vector<std::string>& texts) {
        for (const auto& t : texts) {
            line(t);
        }
    }
    void panel(const Block& b) {
        line(b.title);
        lines(b.lines);
    }

    TerminalScreen screen_;
    bool withCountdown_;
};

}  // namespace

// The three form actions that TerminalApp asks one by one; the same test removes them from the
// printed screen.
bool isAskedByPrompt(const Block& block) {
    return block.action == ScreenAction::editEnrolmentCode ||
           block.action == ScreenAction::editHostName ||
           block.action == ScreenAction::toggleEntryForceAllowed;
}

TerminalScreen renderTerminalScreen(const ScreenSnapshot& published, const ScreenViewState& view,
                                    bool withCountdown) {
    // Nothing can be unfolded by a click here: every section shows.
    ScreenViewState unfolded = view;
    unfolded.entry.expanded = true;
    unfolded.supportDetailsOpen = true;
    const ScreenModel model = buildScreen(published, unfolded);

    Printer p(withCountdown);
    p.line(std::string(kAppName));
    p.line(std::string(kAppCaption));
    // The pill's colour is given by name, since the text carries no colour.
    p.line("● " + model.pillText + " (" + std::string(StatusPill::colourName(model.dot)) + ")");
    p.blank();
    for (const auto& banner : model.banners) {
        p.banner(banner);
    }
    for (const auto& block : model.body) {
        p.block(block);
    }
    for (const auto& block : model.pinned) {
        p.block(block);
    }
    p.blank();
    p.line(model.stop.caption);
    auto screen = p.take();
    // Set after take() rather than through Printer; it is printed as choice 0 only when not empty.
    screen.stopLabel = model.stop.label;
    return screen;
}

std::string printTerminalScreen(const TerminalScreen& screen) {
    std::string out = "\n";
    for (const auto& line : screen.lines) {
        out += line + "\n";
    }
    for (std::size_t i = 0; i < screen.choices.size(); ++i) {
        // Three choices print as 1, 2 and 3; onLine maps the number n back to choices[n-1].
        out += std::to_string(i + 1) + " — " + screen.choices[i].label + "\n";
    }
    if (!screen.stopLabel.empty()) {
        out += "0 — " + screen.stopLabel + "\n";
    }
    return out;
}

}  // namespace vazodizovo
