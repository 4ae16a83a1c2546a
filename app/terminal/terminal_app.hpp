#pragma once
// The terminal front end: the coordinator driven from standard input, each screen printed when
// it changes. The person answers with the number of a choice and Enter; 0 is the stop button,
// and the end of standard input counts as pressing it.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/coordinator/session_coordinator.hpp"
#include "app/terminal/main_loop.hpp"
#include "app/terminal/terminal_screens.hpp"

namespace vazodizovo {

class TerminalApp {
  public:
    // `output` receives every printed text (standard output in the program).
    TerminalApp(MainLoop& loop, std::shared_ptr<SessionCoordinator> coordinator,
                std::function<void(const std::string&)> output);

    // Wires the coordinator's quit, relaunch, signal exit and changes to this front end; the
    // first screen is printed at the coordinator's first change (its first poll).
    void begin();
    // The person began typing a line: its number is meant for the screen shown now.
    void onLineStarted();
    void onLine(const std::string& raw);
    void onEndOfInput();

  private:
    void refresh();
    void act(ScreenAction action);
    void pressStop();
    void quitNow(int status);
    void say(const std::string& text);
    // The next field of the enrolment form, or the start once all are answered.
    void askNext();
    void answer(const std::string& line);
    SessionCoordinator::SettingsDone settingsDone(std::string failurePrefix, bool withdrawal);

    MainLoop& loop_;
    std::shared_ptr<SessionCoordinator> coordinator_;
    std::function<void(const std::string&)> output_;
    std::optional<TerminalScreen> shown_;
    TerminalScreen current_;
    // Counts the menus printed (choices and the stop button); a line is applied only to the
    // menu it was begun on.
    unsigned menu_ = 0;
    std::optional<unsigned> typedFor_;
    bool inputEnded_ = false;
    bool quitting_ = false;
    bool leaving_ = false;  // a signal ends the program after this screen
    ScreenViewState view_;
    // Fields of the enrolment form still to be asked, the one being asked first.
    std::deque<Block> prompts_;
};

// The program: the production coordinator over the terminal. Returns the exit status.
int runTerminal(int argc, char** argv);

// What `ovane-vozada --help` prints.
std::string usageText(const std::string& program);

}  // namespace vazodizovo
