#include "tests/support/xvfb.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vazodizovo::test {

Xvfb::Xvfb(Options options) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> args = {
        "Xvfb",
        "-displayfd",
        std::to_string(fds[1]),
        "-noreset",
        "-nolisten",
        "tcp",
        "-screen",
        "0",
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        close(fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&pfd, 1, 200) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') {
                break;
            }
            number.push_back(c);
        }
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    }
    display_ = ":" + number;
    // Wait until it answers.
    for (int i = 0; i < 100; ++i) {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        if (ok) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("Xvfb " + display_ + " does not answer");
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace vazodizovo::test
