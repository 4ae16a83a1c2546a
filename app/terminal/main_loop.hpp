#pragma once
// The terminal front end's main thread: one loop that runs posted work and reads standard input,
// woken when work is posted from another thread.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/support/task_queue.hpp"

namespace vazodizovo {

class MainLoop {
  public:
    using Task = std::function<void()>;

    MainLoop();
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
    TaskQueue tasks_{TaskQueue::Consumer::polling};
    std::mutex mutex_;
    std::optional<int> status_;
};

}  // namespace vazodizovo
