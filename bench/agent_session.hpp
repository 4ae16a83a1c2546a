#pragma once
// One whole session for benchmarks: the agent program itself (ovane-vozada --terminal, a child
// process on a pseudo-terminal, so its CPU time, memory, threads and descriptors are its own),
// the development relay on loopback and the development viewer in this process, which joins
// with the code while the words are confirmed on the agent's terminal, decodes every picture and
// keeps, for each, the delay from the agent's grab (the sample's time, on the system-wide
// monotonic clock) to the decoded picture.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "tests/support/pty_spawn.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo::bench {

using namespace std::chrono_literals;

inline std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int envSeconds(const char* name, int fallback) {
    const char* s = std::getenv(name);
    return s ? std::max(1, std::atoi(s)) : fallback;
}

// What /proc says about a process.
struct ProcessSample {
    double cpuSeconds = 0;  // user + system, all threads
    double rssMiB = 0;
    double peakRssMiB = 0;
    int threads = 0;
    int fds = 0;
};

inline ProcessSample sampleProcess(pid_t pid) {
    ProcessSample s;
    const std::string dir = "/proc/" + std::to_string(pid);
    {
        std::ifstream stat(dir + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command name, which may hold spaces: state is field 3.
        auto close = line.rfind(')');
        if (close != std::string::npos) {
            std::istringstream rest(line.substr(close + 2));
            std::vector<std::string> f;
            for (std::string x; rest >> x;) {
                f.push_back(x);
            }
            // f[0] is field 3; utime 14, stime 15, num_threads 20.
            if (f.size() > 17) {
                const double tick = double(sysconf(_SC_CLK_TCK));
                s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
                s.threads = std::stoi(f[17]);
            }
        }
    }
    {
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            auto value = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024.0; };
            if (line.rfind("VmRSS:", 0) == 0) {
                s.rssMiB = value();
            } else if (line.rfind("VmHWM:", 0) == 0) {
                s.peakRssMiB = value();
            }
        }
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++s.fds;
    }
    return s;
}

// The agent program on the slave side of a pseudo-terminal; its output is read all along.
class AgentProgram {
  public:
    // `launcher`: a program and its arguments that exec the agent in turn (so the pid stays
    // the agent's), e.g. nsenter into another network namespace.
    AgentProgram(const std::string& display, const std::string& relay,
                 const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> args{"--terminal"};
        std::string program = binary();
        if (!launcher.empty()) {
            args.insert(args.begin(), program);
            args.insert(args.begin(), launcher.begin() + 1, launcher.end());
            program = launcher.front();
        }
        pid_ = test::spawnOnPty(program, args,
                                {"DISPLAY=" + display, "OVANE_VAVIRI_RELAY=" + relay}, master_);
        if (pid_ < 0) {
            throw std::runtime_error("forkpty");
        }
        reader_ = std::thread([this] { readLoop(); });
    }
    ~AgentProgram() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        stop_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    AgentProgram(const AgentProgram&) = delete;
    AgentProgram& operator=(const AgentProgram&) = delete;

    // OVANE_AGENT_BINARY, else the program of this build tree (bench/../app/ovane-vozada).
    static std::string binary() {
        if (const char* b = std::getenv("OVANE_AGENT_BINARY")) {
            return b;
        }
        auto self = std::filesystem::read_symlink("/proc/self/exe");
        return (self.parent_path().parent_path() / "app" / "ovane-vozada").string();
    }

    pid_t pid() const { return pid_; }

    void type(const std::string& line) {
        const std::string text = line + "\n";
        if (write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the agent's terminal refused input");
        }
    }

    // The first match of `pattern` in what was printed after the previous match.
    std::optional<std::smatch> waitFor(const std::regex& pattern,
                                       std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        std::optional<std::smatch> found;
        changed_.wait_for(lock, timeout, [&] {
            std::smatch match;
            if (std::regex_search(output_.cbegin() + static_cast<std::ptrdiff_t>(from_),
                                  output_.cend(), match, pattern)) {
                from_ = static_cast<std::size_t>(match.suffix().first - output_.cbegin());
                found = match;
                return true;
            }
            return false;
        });
        return found;
    }

    // Exit status, or 128 + signal; empty while it runs past the timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }

  private:
    void readLoop() {
        while (!stop_) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const auto n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::size_t from_ = 0;
    std::thread reader_;
};

// The viewer's figures between two readings of its statistics.
struct ViewerWindow {
    std::uint64_t videoFrames = 0;
    std::uint64_t videoBytes = 0;  // VideoSample payloads
    std::uint64_t pictures = 0;    // decoded cleanly
    std::uint64_t undecodable = 0;
    std::int64_t agentDropped = 0;               // as the agent's STATS report them
    std::vector<double> delaysMs;                // capture to decoded picture
    std::vector<MachineStalls::Interval> paths;  // the same, as capture and decoding times

    static ViewerWindow between(const dev::ViewerStats& a, const dev::ViewerStats& b) {
        auto video = [](const dev::ViewerStats& s) {
            auto it = s.byType.find("video");
            return it == s.byType.end() ? dev::ViewerStats::PerType{} : it->second;
        };
        ViewerWindow w;
        w.videoFrames = video(b).frames - video(a).frames;
        w.videoBytes = video(b).bytes - video(a).bytes;
        w.pictures = b.pictures - a.pictures;
        w.undecodable = b.undecodable - a.undecodable;
        w.agentDropped = b.agentDropped - a.agentDropped;
        if (b.delaysMs.size() >= a.delaysMs.size()) {
            w.delaysMs.assign(b.delaysMs.begin() + std::ptrdiff_t(a.delaysMs.size()),
                              b.delaysMs.end());
            for (std::size_t i = a.delaysMs.size(); i < b.delaysMs.size(); ++i) {
                std::int64_t from = b.delaysCapturedMicros[i];
                w.paths.push_back({from, from + std::int64_t(b.delaysMs[i] * 1000.0)});
            }
        }
        return w;
    }
};

// Relay, agent program and viewer, up to the shared screen.
class AgentSession {
  public:
    explicit AgentSession(const std::string& display,
                          dev::RelayOptions relayOptions = dev::RelayOptions{},
                          const std::vector<std::string>& launcher = {})
        : relay_(std::move(relayOptions)) {
        relay_.start();
        agent_ = std::make_unique<AgentProgram>(display, relay_.agentUrl(), launcher);
    }
    ~AgentSession() {
        if (viewer_) {
            viewer_->close();
        }
    }

    pid_t agentPid() const { return agent_->pid(); }
    dev::ViewerStats viewerStats() const { return viewer_->stats(); }
    // Set before share(): called with the viewer before it starts (to install its hooks).
    void setPrepareViewer(std::function<void(dev::DevViewer&)> f) { prepareViewer_ = std::move(f); }

    // Asks for a code, joins with it, confirms the words, waits for the first picture.
    // Empty when all went well, else what failed (with the agent's output).
    std::optional<std::string> share() {
        auto fail = [&](const std::string& what) {
            return std::optional<std::string>(what + "\n--- agent output ---\n" + agent_->output());
        };
        // The welcome screen once the capture probe answered: choices before it may differ.
        if (!agent_->waitFor(std::regex("C'est autorisé. Votre écran ne sera partagé"))) {
            return fail("no capture permission on the welcome screen");
        }
        auto request = agent_->waitFor(std::regex("(\\d) — Demander un code de séance"));
        if (!request) {
            return fail("no welcome screen");
        }
        agent_->type(request->str(1));
        auto code = agent_->waitFor(std::regex("Lisez ce code à votre interlocuteur\r?\n(\\d{6})"));
        if (!code) {
            return fail("no session code");
        }
        dev::ViewerOptions options;
        options.relayUrl = relay_.agentUrl();
        options.code = code->str(1);
        viewer_ = std::make_shared<dev::DevViewer>(options);
        if (prepareViewer_) {
            prepareViewer_(*viewer_);
        }
        viewer_->start();
        if (!viewer_->waitForWords(30s)) {
            return fail("the viewer got no PEER");
        }
        if (!agent_->waitFor(std::regex("1 — Ce sont bien ces quatre mots"))) {
            return fail("no words on the agent's screen");
        }
        agent_->type("1");
        if (!agent_->waitFor(std::regex("Votre écran est partagé"))) {
            return fail("the screen was not shared");
        }
        if (!viewer_->waitForPictures(1, 30s)) {
            return fail("no picture decoded");
        }
        return std::nullopt;
    }

    // Stop button, then leave from the ended screen; the exit status.
    std::optional<int> stop() {
        agent_->type("0");
        agent_->waitFor(std::regex("La séance est terminée"), 10s);
        agent_->type("0");
        auto status = agent_->waitForExit(15s);
        if (viewer_) {
            viewer_->close();
        }
        return status;
    }

  private:
    dev::DevRelay relay_;
    std::unique_ptr<AgentProgram> agent_;
    std::shared_ptr<dev::DevViewer> viewer_;
    std::function<void(dev::DevViewer&)> prepareViewer_;
};

}  // namespace vazodizovo::bench
