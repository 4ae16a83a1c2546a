#pragma once
// The terminal front end's main thread: one loop that runs posted work and reads standard input,
// woken through a pipe when work is posted from another thread.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vazodizovo {

class MainLoop {
  public:
    using Task = std::function<void()>;

    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // From any thread.
    void post(Task task);
    // Ends run() with this status once the current task returns.
    void quit(int status);

    // Runs until quit(); `onLine` receives each line read from `inputFd` (without its end of
    // line), `onEnd` the end of that input (once), `onLineStarted` the first character of each
    // line as it is typed. A terminal is read key by key for that (the loop echoes and edits
    // the line itself, and puts the terminal back as it was when run() returns); other input
    // is read as it comes.
    int run(int inputFd, std::function<void(const std::string&)> onLine,
            std::function<void()> onEnd, std::function<void()> onLineStarted = {});

  private:
    void runPosted();

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex mutex_;
    std::vector<Task> tasks_;
    std::optional<int> status_;
};

}  // namespace vazodizovo
