#pragma once
// Work handed to one thread of its own: a wake-up a poll loop can wait on, a queue of tasks that
// one consumer runs in order, and a thread that runs such a queue. Tasks are posted from any
// thread; each is released before the next runs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/support/unique_fd.hpp"

namespace vazodizovo {

// An eventfd that a thread polls beside its own descriptors and any thread raises.
class Wakeup {
  public:
    // Holds no descriptor when none could be made (check with the bool).
    Wakeup();
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    int fd() const noexcept { return fd_.get(); }

    // From any thread: fd() becomes readable until clear().
    void raise() noexcept;
    // By the polling thread.
    void clear() noexcept;

  private:
    UniqueFd fd_;
};

class TaskQueue {
  public:
    using Task = std::function<void()>;
    // How the consumer waits: blocked in runUntilClosed(), or polling wakeFd() beside its own
    // descriptors and calling runPending().
    enum class Consumer { blocking, polling };

    explicit TaskQueue(Consumer consumer = Consumer::blocking);
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // False, and the task dropped, once closed.
    bool post(Task task);
    // Later posts are refused; what is queued still runs.
    void close();

    // The polling consumer's descriptor: readable while tasks wait or once closed. -1 for a
    // blocking consumer, or when no descriptor could be made.
    int wakeFd() const noexcept { return wakeup_ ? wakeup_->fd() : -1; }
    // Runs what is queued now. False once closed with nothing left to run: nothing more will come.
    bool runPending();
    // Runs tasks as they come until closed and empty.
    void runUntilClosed();

    // Blocks until every task posted before the call has run and been released. Never from the
    // consumer.
    void drain();

  private:
    // Takes what is queued, waiting for it first when `wait`; false once closed and empty.
    bool take(std::deque<Task>& tasks, bool wait);
    void run(std::deque<Task>& tasks);
    void finish(Task& task);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    std::uint64_t posted_ = 0;
    std::uint64_t done_ = 0;
    bool closed_ = false;
    std::optional<Wakeup> wakeup_;  // polling consumers only
};

// Joins `thread`, unless called from that very thread (its owner was released by its own work):
// then the thread is detached and finishes on its own.
void joinOrDetach(std::thread& thread);

// A thread of its own running a task queue until stopped. A task escaping with an exception ends
// the process, as on any thread: tasks report their own failures.
class TaskThread {
  public:
    using Task = TaskQueue::Task;

    // `name` (at most 15 characters) names the thread for diagnostics; empty leaves it unnamed.
    explicit TaskThread(std::string name = {});
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // False, and the task dropped, once stopping.
    bool post(Task task);
    // See TaskQueue::drain.
    void drain();
    // Runs what is queued, then ends the thread (joinOrDetach: from the thread itself, it
    // finishes on its own and the queue lives as long as it does). Later posts are dropped.
    void stop();

  private:
    std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
    std::thread thread_;
};

}  // namespace vazodizovo
