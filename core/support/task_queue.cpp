/*
 * Hands work from any thread to one consumer. post appends under the mutex, then signals the
 * condition variable and, for a polling consumer, the eventfd. The consumer takes the whole
 * pending deque at once with take and runs it outside the lock through run. A task counts as done
 * only after its callable has been released. drain compares the posted_ and done_ counters, so it
 * tracks tasks by count, not identity. TaskThread shares its queue with the worker lambda through
 * a shared_ptr, so the queue lives on if stop detaches the thread.
 */
#include "core/support/task_queue.hpp"

#include <pthread.h>
#include <sys/eventfd.h>

#include <iterator>
#include <utility>

namespace vazodizovo {

// Non-blocking, so raise never stalls on a full counter and clear never blocks on an empty one;
// when eventfd fails it returns -1, which leaves fd_ owning nothing.
Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::raise() noexcept {
    const std::uint64_t one = 1;
    // A counter at its maximum is readable already.
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

// One read of an eventfd made without EFD_SEMAPHORE returns the whole counter and resets it to
// zero, so one call clears any number of raises; when the counter is zero the non-blocking read
// simply fails.
void Wakeup::clear() noexcept {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(fd_.get(), &count, sizeof count);
}

// Only a polling consumer gets an eventfd; a blocking one leaves wakeup_ empty, so wakeFd returns
// -1 and post and close skip raising.
TaskQueue::TaskQueue(Consumer consumer) {
    if (consumer == Consumer::polling) {
        wakeup_.emplace();
    }
}

bool TaskQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(task));
        // drain waits until done_ reaches this count.
        ++posted_;
    }
    // Notified after the lock is released, so the woken consumer does not block again at once on
    // the mutex.
    wake_.notify_one();
    if (wakeup_) {
        wakeup_->raise();
    }
    return true;
}

void TaskQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    if (wakeup_) {
        wakeup_->raise();
    }
}

// Swapping hands over every queued task and leaves tasks_ empty; whatever the caller's deque held
// would go into tasks_, and run always leaves it empty.
bool TaskQueue::take(std::deque<Task>& tasks, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
        // Close also satisfies the predicate, so a blocked consumer wakes and can end.
        wake_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
    }
    tasks.swap(tasks_);
    // True while tasks were taken or the queue is open: closed with two tasks left gives true
    // once, then false on the next call.
    return !(closed_ && tasks.empty());
}

void TaskQueue::finish(Task& task) {
    task = nullptr;  // whatever the task held is released before it counts as done
    {
        std::lock_guard lock(mutex_);
        ++done_;
    }
    idle_.notify_all();
}

void TaskQueue::run(std::deque<Task>& tasks) {
    while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        try {
            task();
        } catch (...) {
            // The failing task still counts as done, so drain is not left waiting on it.
            finish(task);
            // What was taken and has not run stays first in line.
            {
                std::lock_guard lock(mutex_);
                tasks_.insert(tasks_.begin(), std::make_move_iterator(tasks.begin()),
                              std::make_move_iterator(tasks.end()));
            }
            tasks.clear();
            // runPending cleared the eventfd before taking, so it is raised again to keep the
            // polling consumer waking for the tasks put back.
            if (wakeup_) {
                wakeup_->raise();
            }
            throw;
        }
        finish(task);
    }
}

bool TaskQueue::runPending() {
    if (wakeup_) {
        // Clearing before taking means a post landing after the clear raises again, so no task is
        // left without a wake-up.
        wakeup_->clear();
    }
    std::deque<Task> tasks;
    if (take(tasks, false)) {
        run(tasks);
    }
    // Checked again under the lock, because close or new posts may have come while the tasks ran.
    std::lock_guard lock(mutex_);
    return !(closed_ && tasks_.empty());
}

void TaskQueue::runUntilClosed() {
    std::deque<Task> tasks;
    while (take(tasks, true)) {
        run(tasks);
    }
}

void TaskQueue::drain() {
    std::unique_lock lock(mutex_);
    // A snapshot: tasks posted after the call do not lengthen the wait. From the consumer it would
    // wait forever on tasks only it can run.
    const auto target = posted_;
    idle_.wait(lock, [&] { return done_ >= target; });
}

void joinOrDetach(std::thread& thread) {
    if (!thread.joinable()) {
        return;
    }
    // std::thread::join on the calling thread throws, so a thread ending itself is detached
    // instead.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// queue_ is declared before thread_, so the queue exists before the lambda copies its pointer and
// the thread starts.
TaskThread::TaskThread(std::string name)
    : thread_([queue = queue_, name = std::move(name)] {
          if (!name.empty()) {
              // pthread_setname_np refuses names longer than 15 characters, and the thread then
              // stays unnamed.
              pthread_setname_np(pthread_self(), name.c_str());
          }
          queue->runUntilClosed();
      }) {}

TaskThread::~TaskThread() {
    stop();
}

bool TaskThread::post(Task task) {
    return queue_->post(std::move(task));
}

void TaskThread::drain() {
    queue_->drain();
}

void TaskThread::stop() {
    // Closing first makes runUntilClosed return once the queue is empty; a second stop only sets
    // the flag again and finds the thread no longer joinable.
    queue_->close();
    joinOrDetach(thread_);
}

}  // namespace vazodizovo
