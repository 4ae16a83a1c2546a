#pragma once
// Watches the machine itself for stalls while a benchmark runs, so that a latency tail can be
// told apart from what the machine does to every program on it. In a child process (its CPU is
// not the benchmark's), one real-time thread per core wakes every millisecond and rewrites the
// next 256 KiB of a region larger than the caches with the same bytes as before, as a screen
// buffer's flat areas are rewritten. A stall is a wake-up more than 5 ms late or a rewrite
// longer than 1 ms (about 20 us normally): at real-time priority no other program here can cause
// either, so the whole virtual machine was paused, or its writes were made slow under it (this
// host merges pages of equal content, and the next write to one is a copy on the host).
// Stalls that only hit other pages go unseen: the figures are a lower bound.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vazodizovo::bench {

class MachineStalls {
  public:
    struct Interval {
        std::int64_t from = 0, to = 0;  // steady clock, microseconds
    };

    MachineStalls() {
        void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) {
            return;
        }
        shared_.reset(new (mem) Shared());
        const pid_t parent = getpid();
        child_ = fork();
        if (child_ == 0) {
            // Real-time threads must not outlive an interrupted benchmark.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) {
                _exit(0);
            }
            watch(*shared_);
            _exit(0);
        }
    }
    ~MachineStalls() { stop(); }
    MachineStalls(const MachineStalls&) = delete;
    MachineStalls& operator=(const MachineStalls&) = delete;

    // Ends the watch; the figures below are complete after it.
    void stop() {
        if (child_ > 0) {
            shared_->stop.store(true);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }
    // Whether every watcher ran at real-time priority (without it, the benchmark's own load
    // would show as stalls, and nothing is reported).
    bool valid() const { return shared_ && shared_->realtime.load() == shared_->watchers.load(); }

    std::vector<Interval> intervals() const {
        std::vector<Interval> out;
        if (!shared_) {
            return out;
        }
        int n = std::min(shared_->count.load(), capacity);
        out.assign(shared_->stalls, shared_->stalls + n);
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.from < b.from; });
        // Merged: the cores usually stall together.
        std::vector<Interval> merged;
        for (const auto& i : out) {
            if (!merged.empty() && i.from <= merged.back().to) {
                merged.back().to = std::max(merged.back().to, i.to);
            } else {
                merged.push_back(i);
            }
        }
        return merged;
    }

    // How much of [from, to] the machine spent stalled.
    static std::int64_t overlap(const std::vector<Interval>& stalls, std::int64_t from,
                                std::int64_t to) {
        std::int64_t total = 0;
        for (const auto& s : stalls) {
            total += std::max<std::int64_t>(0, std::min(to, s.to) - std::max(from, s.from));
        }
        return total;
    }

    static std::int64_t micros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

  private:
    static constexpr int capacity = 1 << 16;
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<int> watchers{0};
        std::atomic<int> realtime{0};
        std::atomic<int> count{0};
        Interval stalls[capacity];
    };

    static void record(Shared& s, std::int64_t from, std::int64_t to) {
        int i = s.count.fetch_add(1);
        if (i < capacity) {
            s.stalls[i] = {from, to};
        }
    }

    static void watch(Shared& s) {
        int cores = std::max(1, int(std::thread::hardware_concurrency()));
        s.watchers.store(cores);
        std::vector<std::thread> threads;
        for (int core = 0; core < cores; ++core) {
            threads.emplace_back([&s, core] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(core, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
                sched_param p{};
                p.sched_priority = 50;
                if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) {
                    ++s.realtime;
                }
                constexpr std::size_t chunk = 256 * 1024, region = 128 * 1024 * 1024;
                std::vector<char> a(region, 1);
                std::size_t at = 0;
                std::int64_t last = micros();
                while (!s.stop.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    std::int64_t woke = micros();
                    if (woke - last > 6'000) {
                        record(s, last + 1'000, woke);
                    }
                    std::memset(a.data() + at, 1, chunk);
                    at = (at + chunk) % region;
                    std::int64_t written = micros();
                    if (written - woke > 1'000) {
                        record(s, woke, written);
                    }
                    last = written;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }

    struct Unmap {
        void operator()(Shared* s) const {
            s->~Shared();
            munmap(s, sizeof(Shared));
        }
    };
    std::unique_ptr<Shared, Unmap> shared_;
    pid_t child_ = -1;
};

}  // namespace vazodizovo::bench
