#pragma once
// The screens as text: the shared screen description printed as French lines, with the choices
// of the current screen numbered from 1 in their on-screen order (the stop button is always 0).
// Every section is shown unfolded; the enrolment form's fields are asked one by one once its
// button is chosen, so they are not printed here.
#include <string>
#include <vector>

#include "app/coordinator/screen_model.hpp"

namespace vazodizovo {

struct TerminalChoice {
    std::string label;
    ScreenAction action;
    bool operator==(const TerminalChoice&) const = default;
};

struct TerminalScreen {
    std::vector<std::string> lines;
    std::vector<TerminalChoice> choices;  // numbered from 1
    std::string stopLabel;                // choice 0
    bool operator==(const TerminalScreen&) const = default;
};

// `withCountdown` false leaves out the code's validity line, which changes every second.
TerminalScreen renderTerminalScreen(const ScreenSnapshot& published, const ScreenViewState& view,
                                    bool withCountdown = true);

// The screen as printed: lines, then "1 — label" for each choice and "0 — " the stop label.
std::string printTerminalScreen(const TerminalScreen& screen);

// Blocks of the enrolment form that the terminal asks for instead of printing.
bool isAskedByPrompt(const Block& block);

}  // namespace vazodizovo
