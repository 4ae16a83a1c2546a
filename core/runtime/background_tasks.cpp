#include "core/runtime/background_tasks.hpp"

#include <utility>

#include "core/support/task_queue.hpp"

namespace vazodizovo {
namespace {

// Built on first use and never destroyed (a pool thread may still post while static objects
// are being destroyed at exit); at exit its thread runs what is queued and is joined, and later
// posts are dropped, since nothing would run them.
TaskThread& backgroundThread() {
    struct Lasting {
        union {
            TaskThread thread;
        };
        Lasting() : thread("ovane.vaviri.rt") {}
        ~Lasting() { thread.stop(); }  // the members stay alive: no destructor is run
    };
    static Lasting lasting;
    return lasting.thread;
}

}  // namespace

void runInBackground(std::function<void()> task) {
    backgroundThread().post([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // A background task reports its own failures; nothing may end this thread.
        }
    });
}

void waitForBackgroundTasks() {
    backgroundThread().drain();
}

}  // namespace vazodizovo
