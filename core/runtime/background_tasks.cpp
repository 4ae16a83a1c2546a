#include "core/runtime/background_tasks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vazodizovo {
namespace {

class BackgroundThread {
  public:
    BackgroundThread() : thread_([this] { run(); }) {}
    ~BackgroundThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> task) {
        // Notified under the lock: at exit the destructor may run on another thread as soon as
        // the lock is free, and must not destroy the condition while it is being signalled.
        std::lock_guard lock(mutex_);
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

BackgroundThread& backgroundThread() {
    static BackgroundThread thread;
    return thread;
}

}  // namespace

void runInBackground(std::function<void()> task) {
    backgroundThread().post(std::move(task));
}

void waitForBackgroundTasks() {
    backgroundThread().drain();
}

}  // namespace vazodizovo
