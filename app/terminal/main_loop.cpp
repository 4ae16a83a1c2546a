#include "app/terminal/main_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vazodizovo {

MainLoop::MainLoop() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("boucle principale : tube de réveil impossible");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
}

MainLoop::~MainLoop() {
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void MainLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const char byte = 1;
    // A full pipe already guarantees a wake-up.
    [[maybe_unused]] auto written = ::write(wakeWrite_, &byte, 1);
}

void MainLoop::quit(int status) {
    std::lock_guard lock(mutex_);
    if (!status_) {
        status_ = status;
    }
}

void MainLoop::runPosted() {
    char drain[64];
    while (::read(wakeRead_, drain, sizeof drain) > 0) {
    }
    std::vector<Task> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        task();
    }
}

int MainLoop::run(int inputFd, std::function<void(const std::string&)> onLine,
                  std::function<void()> onEnd) {
    std::string pending;
    bool inputOpen = true;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (status_) {
                return *status_;
            }
        }
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {inputFd, POLLIN, 0}};
        const int ready = ::poll(fds, inputOpen ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("boucle principale : attente impossible");
        }
        if (fds[0].revents != 0) {
            runPosted();
        }
        if (inputOpen && fds[1].revents != 0) {
            char buffer[4096];
            const auto n = ::read(inputFd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                inputOpen = false;
                if (!pending.empty()) {
                    onLine(pending);
                    pending.clear();
                }
                onEnd();
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                onLine(line);
            }
        }
    }
}

}  // namespace vazodizovo
