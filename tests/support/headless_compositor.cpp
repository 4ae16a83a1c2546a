/*
 * Starts a private headless GNOME session for integration tests: a temporary runtime directory, a
 * session D-Bus, PipeWire, WirePlumber and mutter with virtual monitors. It then points this
 * process's environment at that session, so every later child inherits it. The constructor blocks
 * until mutter's screen-cast and remote-desktop services answer. The destructor stops the
 * processes in reverse order and removes the directory. WaylandTestClient runs a helper program
 * over two pipes and talks to it in lines. readLine buffers the helper's output, and waitFor and
 * drain build on it.
 */
#include "tests/support/headless_compositor.hpp"

#ifdef OVANE_WITH_GNOME

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vazodizovo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reaps pid by polling every 20 ms until the deadline, checking at least once. A 3-second wait
// makes about 150 checks.
bool exited(pid_t pid, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

}  // namespace

HeadlessCompositor::HeadlessCompositor(Options options) {
    char dir[] = "/tmp/ovane-wayland.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // This directory becomes XDG_RUNTIME_DIR, so the PipeWire and Wayland sockets appear inside
    // it.
    runtime_ = dir;
    ::chmod(dir, 0700);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // dbus-daemon prints its address on stdout, which goes into the pipe. The parent closes the
    // write end so that a read reaches end of file if the daemon exits.
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    std::string address;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time up to the first newline. Each wait is limited to 5 s, and a
    // timeout, end of file or read error stops with whatever was read.
    while (::poll(&p, 1, 5000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
        address += c;
    }
    ::close(fds[0]);
    if (address.empty()) {
        throw std::runtime_error("dbus-daemon gave no address");
    }
    // These variables are set in this process before the other children start, so every later
    // spawn inherits them through environ.
    bus_ = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", wayland_.c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::unsetenv("DISPLAY");

    // The key file enables mutter's scale-monitor-framebuffer feature. It has to exist, and
    // XDG_CONFIG_HOME must point at it, before mutter is spawned.
    if (options.logicalLayout) {
        // The compositor reads its settings from a key file of this session.
        const std::string config = runtime_ + "/config";
        std::filesystem::create_directories(config + "/glib-2.0/settings");
        if (FILE* f = std::fopen((config + "/glib-2.0/settings/keyfile").c_str(), "w")) {
            std::fputs("[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n",
                       f);
            std::fclose(f);
        }
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    }
    pipewire_ = spawn({"pipewire"});
    // WirePlumber and the compositor want PipeWire's socket.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The wait shares the 10-second deadline with mutter's readiness loop below. If the socket
    // never appears, startup continues and the later loop decides.
    while (!std::filesystem::exists(runtime_ + "/pipewire-0") && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    wireplumber_ = spawn({"wireplumber"});
    std::vector<std::string> args = {"mutter", "--headless", "--wayland", "--no-x11",
                                     "--wayland-display=" + wayland_};
    // Each requested monitor becomes one --virtual-monitor argument pair.
    for (const auto& m : options.monitors) {
        args.push_back("--virtual-monitor");
        args.push_back(m);
    }
    mutter_ = spawn(args);
    // Ready once its screen-cast service answers and its socket exists.
    while (Clock::now() < deadline) {
        // Both the Wayland socket and both D-Bus services must be present, because tests use
        // screen cast and remote desktop alike.
        if (std::filesystem::exists(runtime_ + "/" + wayland_) &&
            run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.ScreenCast",
                 "/org/gnome/Mutter/ScreenCast", "org.freedesktop.DBus.Peer.Ping"}) == 0 &&
            run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.RemoteDesktop",
                 "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Peer.Ping"}) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // No usable session appeared before the deadline.
    throw std::runtime_error("the compositor did not answer");
}

// Processes stop in reverse start order, so mutter goes before the services it depends on. The
// directory is removed last, and errors are ignored.
HeadlessCompositor::~HeadlessCompositor() {
    stop(mutter_);
    stop(wireplumber_);
    stop(pipewire_);
    stop(dbus_);
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
}

// Copies this process's environment, which the constructor has already pointed at the session.
std::vector<std::string> HeadlessCompositor::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;  // this process already points at the session
}

pid_t HeadlessCompositor::spawn(const std::vector<std::string>& args, int stdoutFd) const {
    std::vector<char*> argv;
    for (const auto& a : args) {
        // argv borrows the strings in args, which stay alive until posix_spawnp returns.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout goes to the given descriptor, or otherwise to /dev/null. dup2 leaves the child's copy
    // without O_CLOEXEC, so the pipe stays open in the child.
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // Stderr is silenced unless OVANE_TEST_COMPOSITOR_LOGS is set.
    if (std::getenv("OVANE_TEST_COMPOSITOR_LOGS") == nullptr) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH, so bare program names work.
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

void HeadlessCompositor::stop(pid_t& pid) {
    // A pid already reset to -1 makes this a no-op, so the destructor may follow stopCompositor().
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    // The process gets 3 s to exit after SIGTERM before SIGKILL and a blocking wait.
    if (!exited(pid, std::chrono::seconds(3))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

bool HeadlessCompositor::setScale(double scale, const std::string& mode) const {
    const std::string call =
        "gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
        "/org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig.";
    // The shell pipeline parses the serial from the first field of GetCurrentState's reply. It
    // passes that serial to ApplyMonitorsConfig with a single logical monitor at 0,0 on Meta-0,
    // using the given scale and mode.
    const std::string script =
        "serial=$(" + call + "GetCurrentState | sed -n 's/^(uint32 \\([0-9]*\\),.*/\\1/p') && " +
        call + "ApplyMonitorsConfig \"$serial\" 1 \"[(0, 0, " + std::to_string(scale) +
        ", 0, true, [('Meta-0', '" + mode + "', @a{sv} {})])]\" '@a{sv} {}'";
    // This is true only when sh exits 0, which needs the serial lookup and the apply call to
    // succeed.
    return run({"sh", "-c", script}) == 0;
}

void HeadlessCompositor::stopCompositor() {
    stop(mutter_);
}

int HeadlessCompositor::run(const std::vector<std::string>& args) const {
    pid_t pid = spawn(args);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal yields -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child reads its stdin from in and writes its stdout into out. It reaches the session through
// the environment variables the compositor's constructor set.
WaylandTestClient::WaylandTestClient(const HeadlessCompositor&) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(OVANE_WAYLAND_TEST_CLIENT), nullptr};
    int r = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (r != 0) {
        throw std::runtime_error("cannot start the Wayland test client");
    }
}

// Closing in_ first gives the client end of file on its input before it is terminated and reaped.
WaylandTestClient::~WaylandTestClient() {
    ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Returns the next buffered line without its newline. It returns an empty string on deadline, poll
// failure, end of file or read error, which callers cannot tell apart from an empty line.
std::string WaylandTestClient::readLine(Clock::time_point deadline) {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (std::getenv("OVANE_TEST_COMPOSITOR_LOGS") != nullptr) {
                std::fprintf(stderr, "client: %s\n", line.c_str());
            }
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) {
            return {};
        }
        char chunk[4096];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        // Partial lines stay in buffer_ until a later chunk completes them.
        buffer_.append(chunk, std::size_t(n));
    }
}

std::string WaylandTestClient::waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout) {
    // The deadline bounds the whole wait, not each line.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string line = readLine(deadline);
        if (line.empty()) {
            return {};
        }
        // Tests for a prefix: only a match at position 0 counts. Non-matching lines are discarded.
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
}

std::vector<std::string> WaylandTestClient::drain() {
    std::vector<std::string> lines;
    for (;;) {
        // Each line gets a fresh 300 ms, so draining ends after 300 ms of silence.
        std::string line = readLine(Clock::now() + std::chrono::milliseconds(300));
        if (line.empty()) {
            return lines;
        }
        lines.push_back(line);
    }
}

void WaylandTestClient::send(const std::string& line) {
    // Each message is one newline-terminated line, sent with a single write.
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(in_, l.data(), l.size());
}

// Each byte becomes two lowercase hex digits, high nibble first. "A" (0x41) gives "41", and an
// empty text gives an empty string.
std::string hexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace vazodizovo::test

#endif  // OVANE_WITH_GNOME
