/*
 * Starts and stops a private Xvfb server and runs helper programs against it. The constructor can
 * first build a temporary authority directory holding a random trusted cookie. It then launches
 * Xvfb with -displayfd on a pipe to learn its display number, registers the cookie under that
 * display and retries a connection until one succeeds. After that, run gives child programs this
 * server's DISPLAY and XAUTHORITY, and the RandR and untrusted-cookie helpers are built on it; the
 * destructor ends the server and deletes the directory.
 */
#include "tests/support/xvfb.hpp"

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vazodizovo::test {
namespace {

// Runs a program (no shell) with extra environment entries; returns its exit status.
int runProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    // The child's environment starts with the extra entries, then takes each inherited entry whose
    // name none of them overrides, so a DISPLAY passed here replaces an inherited DISPLAY.
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extraEnv) {
            // Names are compared up to and including the '=', so DISPLAY=... does not match an
            // inherited DISPLAYS=....
            replaced = replaced || entry.substr(0, x.find('=') + 1) == x.substr(0, x.find('=') + 1);
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    // -1 stands for a failed fork here, and below also for a child that did not exit normally.
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // execvpe searches PATH for argv[0] and uses envp as the whole environment; it returns
        // only on failure, and exit status 127 then reports that the program could not be run.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal also yields -1, so callers can treat any nonzero result as
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the requested number of bytes from /dev/urandom and writes each as two lowercase hex
// digits, so 16 bytes give a 32-digit cookie and 4 bytes an 8-digit suffix.
std::string randomHex(std::size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string hex;
    for (std::size_t i = 0; i < bytes; ++i) {
        char b = 0;
        in.read(&b, 1);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
        hex += two;
    }
    return hex;
}

}  // namespace

Xvfb::Xvfb(Options options) {
    std::string cookie;
    if (options.withAuth) {
        char dirTemplate[] = "/tmp/ovane-xauth.XXXXXX";
        if (!mkdtemp(dirTemplate)) {
            throw std::runtime_error("mkdtemp failed");
        }
        authDir_ = dirTemplate;
        authFile_ = authDir_ + "/trusted";
        cookie = randomHex(16);
        std::ofstream(authFile_).close();  // xauth warns about a missing file
        // The server loads every cookie of the file, whatever display it names.
        if (runProgram({"xauth", "-q", "-f", authFile_, "add", ":0", ".", cookie}, {}) != 0) {
            throw std::runtime_error("xauth add failed (is the xauth package installed?)");
        }
        // Xvfb reads this file at start through -auth, which turns on access control for its
        // clients.
        options.extraArgs.insert(options.extraArgs.end(), {"-auth", authFile_});
    }
    // Xvfb writes the display number it chose, then a newline, to the write end named by
    // -displayfd; the read end stays with this process.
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
    // Caller arguments follow the fixed ones, with -auth and the file last when withAuth added
    // them.
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The child drops the read end it never uses; the write end stays open across exec because
        // Xvfb must write to it.
        close(fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Exits with 127 when Xvfb cannot be executed; the parent then sees end of file on the
        // pipe.
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // Closing the parent's write end lets read return 0 as soon as the child's copy is gone,
    // instead of waiting out the deadline.
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads one byte at a time, each poll waiting at most 200 ms, for up to 20 s in all.
        if (poll(&pfd, 1, 200) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            // A newline ends the number; end of file or a read error also stops reading, keeping
            // whatever digits came before.
            if (n <= 0 || c == '\n') {
                break;
            }
            number.push_back(c);
        }
    }
    close(fds[0]);
    // Nothing was read: the child is killed and reaped so no stray server remains, then
    // construction fails.
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    }
    display_ = ":" + number;
    // The cookie is added again under the display actually chosen, so clients that look up
    // XAUTHORITY by display name find an entry for it.
    if (options.withAuth &&
        runProgram({"xauth", "-q", "-f", authFile_, "add", display_, ".", cookie}, {}) != 0) {
        throw std::runtime_error("xauth add failed");
    }
    // Wait until it answers.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 attempts 50 ms apart, about 5 s plus the time each connect takes.
        xcb_connection_t* c = nullptr;
        if (options.withAuth) {
            std::string name = "MIT-MAGIC-COOKIE-1";
            std::string raw;
            // Turns the hex cookie back into bytes two digits at a time, e.g. 32 digits into the
            // 16 raw bytes the MIT-MAGIC-COOKIE-1 scheme sends.
            for (std::size_t k = 0; k + 1 < cookie.size(); k += 2) {
                raw.push_back(static_cast<char>(std::stoi(cookie.substr(k, 2), nullptr, 16)));
            }
            xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(),
                                 static_cast<int>(raw.size()), raw.data()};
            c = xcb_connect_to_display_with_auth_info(display_.c_str(), &auth, nullptr);
        } else {
            c = xcb_connect(display_.c_str(), nullptr);
        }
        bool ok = xcb_connection_has_error(c) == 0;
        // xcb returns a connection object even when connecting fails, and it must be disconnected
        // either way.
        xcb_disconnect(c);
        if (ok) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("Xvfb " + display_ + " does not answer");
}

// SIGSTOP freezes the process so client requests go unanswered; SIGCONT lets it run again.
void Xvfb::pause(bool paused) const {
    kill(pid_, paused ? SIGSTOP : SIGCONT);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        // A stopped server would not act on SIGTERM until continued, so it is resumed first and
        // waitpid can then reap it.
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!authDir_.empty()) {
        std::error_code ignored;
        // The error-code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(authDir_, ignored);
    }
}

int Xvfb::run(std::vector<std::string> args) const {
    // These entries override any inherited DISPLAY and XAUTHORITY; without withAuth, an inherited
    // XAUTHORITY passes through unchanged.
    std::vector<std::string> env = {"DISPLAY=" + display_};
    if (!authFile_.empty()) {
        env.push_back("XAUTHORITY=" + authFile_);
    }
    return runProgram(args, env);
}

std::string Xvfb::makeUntrustedAuthFile() const {
    if (authFile_.empty()) {
        throw std::logic_error("makeUntrustedAuthFile needs Options::withAuth");
    }
    // xauth connects with the trusted cookie of the copy, then replaces it by the untrusted one.
    std::string path = authDir_ + "/untrusted-" + randomHex(4);
    std::filesystem::copy_file(authFile_, path);
    if (runProgram(
            {"xauth", "-q", "-f", path, "generate", display_, ".", "untrusted", "timeout", "0"},
            {"XAUTHORITY=" + path}) != 0) {
        throw std::runtime_error("xauth generate failed (is SECURITY enabled?)");
    }
    return path;
}

void Xvfb::setMonitor(const std::string& name, const std::string& geometry,
                      const std::string& output) const {
    if (run({"xrandr", "--setmonitor", name, geometry, output}) != 0) {
        throw std::runtime_error("xrandr --setmonitor failed");
    }
}

void Xvfb::deleteMonitor(const std::string& name) const {
    if (run({"xrandr", "--delmonitor", name}) != 0) {
        throw std::runtime_error("xrandr --delmonitor failed");
    }
}

void Xvfb::setScreenSize(int width, int height) const {
    // Xvfb's one output ("screen") takes any mode up to the size it started with; a mode of
    // another size is made once and kept.
    const std::string name = std::to_string(width) + "x" + std::to_string(height);
    // The mode name is WIDTHxHEIGHT, e.g. 320x240; when the output already lists that mode,
    // switching to it is all that is needed.
    if (run({"xrandr", "--output", "screen", "--mode", name}) == 0) {
        return;
    }
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    // The new mode has pixel clock 0, every horizontal timing equal to the width and every
    // vertical one to the height. The exit codes of --newmode and --addmode are ignored, so only
    // the final switch decides whether the call succeeds.
    run({"xrandr", "--newmode", name, "0", w, w, w, w, h, h, h, h});
    run({"xrandr", "--addmode", "screen", name});
    if (run({"xrandr", "--output", "screen", "--mode", name}) != 0) {
        throw std::runtime_error("xrandr --mode " + name + " failed");
    }
}

}  // namespace vazodizovo::test
