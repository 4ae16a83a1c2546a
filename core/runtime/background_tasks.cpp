#include "core/runtime/background_tasks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace vazodizovo {
namespace {

class BackgroundThread {
  public:
    BackgroundThread() : thread_([this] { run(); }) {}

    // At exit: runs what is queued, then ends the thread. Later posts are dropped, since
    // nothing would run them; the object itself stays whole for threads still posting.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks_.push_back(std::move(task));
        ++queued_;
        wake_.notify_all();
    }

    void drain() {
        std::unique_lock lock(mutex_);
        auto target = queued_;
        idle_.wait(lock, [&] { return done_ >= target; });
    }

  private:
    void run() {
        pthread_setname_np(pthread_self(), "ovane.vaviri.rt");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;  // stopping, and everything queued has run
            }
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A background task reports its own failures; nothing may end this thread.
            }
            task = nullptr;  // whatever the task held is released before it counts as done
            lock.lock();
            ++done_;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    unsigned long long queued_ = 0;
    unsigned long long done_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Built on first use and never destroyed (a pool thread may still post while static objects
// are being destroyed at exit); its thread is stopped and joined at exit.
BackgroundThread& backgroundThread() {
    struct Lasting {
        union {
            BackgroundThread thread;
        };
        Lasting() : thread() {}
        ~Lasting() { thread.stop(); }  // the members stay alive: no destructor is run
    };
    static Lasting lasting;
    return lasting.thread;
}

}  // namespace

void runInBackground(std::function<void()> task) {
    backgroundThread().post(std::move(task));
}

void waitForBackgroundTasks() {
    backgroundThread().drain();
}

}  // namespace vazodizovo
