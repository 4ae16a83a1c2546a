#include "app/terminal/main_loop.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vazodizovo {
namespace {

// A terminal read key by key: the kernel would otherwise hand over a line only once Enter is
// pressed, and the moment the person began typing it would be unknown. Signals (Ctrl-C) stay
// the kernel's; echo and line editing become ours.
class KeyByKey {
  public:
    explicit KeyByKey(int fd) : fd_(fd) {
        if (fd_ < 0 || ::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
        // A terminal set not to echo (a program driving this one) gets no echo from us either.
        echoes_ = (saved_.c_lflag & ECHO) != 0;
        erase_ = saved_.c_cc[VERASE];
        kill_ = saved_.c_cc[VKILL];
        eof_ = saved_.c_cc[VEOF];
    }
    ~KeyByKey() {
        if (active_) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    KeyByKey(const KeyByKey&) = delete;
    KeyByKey& operator=(const KeyByKey&) = delete;

    bool active() const noexcept { return active_; }
    bool echoes() const noexcept { return active_ && echoes_; }
    bool isErase(unsigned char c) const noexcept { return c == erase_ || c == 0x7F || c == 0x08; }
    bool isKill(unsigned char c) const noexcept { return c == kill_; }
    bool isEndOfInput(unsigned char c) const noexcept { return c == eof_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
    bool echoes_ = false;
    cc_t erase_ = 0x7F;
    cc_t kill_ = 0x15;
    cc_t eof_ = 0x04;
};

// On the terminal the keys come from, as the kernel's own echo would.
void echo(int terminal, const std::string& text) {
    // Best effort: a terminal that cannot be written to cannot show anything else either.
    [[maybe_unused]] auto written = ::write(terminal, text.data(), text.size());
}

// Removes the last UTF-8 character of `line`; the count of removed bytes, 0 when empty.
std::size_t dropLastCharacter(std::string& line) {
    std::size_t n = 0;
    while (!line.empty()) {
        const auto byte = static_cast<unsigned char>(line.back());
        line.pop_back();
        ++n;
        if ((byte & 0xC0) != 0x80) {
            break;
        }
    }
    return n;
}

}  // namespace

MainLoop::MainLoop() {
    if (tasks_.wakeFd() < 0) {
        throw std::runtime_error("boucle principale : tube de réveil impossible");
    }
}

void MainLoop::post(Task task) {
    tasks_.post(std::move(task));
}

void MainLoop::quit(int status) {
    std::lock_guard lock(mutex_);
    if (!status_) {
        status_ = status;
    }
}

int MainLoop::run(int inputFd, std::function<void(const std::string&)> onLine,
                  std::function<void()> onEnd, std::function<void()> onLineStarted) {
    const KeyByKey keys(inputFd);
    auto show = [&keys, inputFd](const std::string& text) {
        if (keys.echoes()) {
            echo(inputFd, text);
        }
    };
    std::string pending;
    bool inputOpen = true;
    bool started = false;
    auto endInput = [&] {
        inputOpen = false;
        if (!pending.empty()) {
            onLine(pending);
            pending.clear();
        }
        onEnd();
    };
    auto finishLine = [&](std::string line) {
        started = false;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        onLine(line);
    };
    auto typed = [&](char c) {
        if (!started) {
            started = true;
            if (onLineStarted) {
                onLineStarted();
            }
        }
        pending.push_back(c);
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (status_) {
                return *status_;
            }
        }
        pollfd fds[2] = {{tasks_.wakeFd(), POLLIN, 0}, {inputFd, POLLIN, 0}};
        const int ready = ::poll(fds, inputOpen ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("boucle principale : attente impossible");
        }
        if (fds[0].revents != 0) {
            tasks_.runPending();
        }
        if (!inputOpen || fds[1].revents == 0) {
            continue;
        }
        char buffer[4096];
        const auto n = ::read(inputFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            endInput();
            continue;
        }
        for (ssize_t i = 0; i < n && inputOpen; ++i) {
            const char c = buffer[i];
            const auto byte = static_cast<unsigned char>(c);
            if (c == '\n' || (keys.active() && c == '\r')) {
                show("\n");
                std::string line;
                line.swap(pending);
                finishLine(std::move(line));
            } else if (!keys.active()) {
                typed(c);
            } else if (keys.isErase(byte)) {
                if (dropLastCharacter(pending) > 0) {
                    show("\b \b");
                }
                started = !pending.empty() && started;
            } else if (keys.isKill(byte)) {
                while (dropLastCharacter(pending) > 0) {
                    show("\b \b");
                }
                started = false;
            } else if (keys.isEndOfInput(byte)) {
                if (pending.empty()) {
                    endInput();
                }
            } else if (byte < 0x20 && c != '\t') {
                // Other control keys (arrows and the like) edit nothing here.
            } else {
                typed(c);
                show(std::string(1, c));
            }
        }
    }
}

}  // namespace vazodizovo
