// A long session with changing content (scrolling, still spells, typing, whole-screen
// switches; see x_desktop.hpp) through the whole path, as in bench/session.cpp. Every
// OVANE_SOAK_INTERVAL seconds (default 10) one line gives the agent's RSS, open descriptors,
// threads, CPU share and the pictures decoded; at the end, the growth after the first minute.
// OVANE_SOAK_SECONDS (default 600) sets the length. Run by hand:
//   scripts/test-env build/release/bench/bench_soak
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/agent_session.hpp"
#include "bench/x_desktop.hpp"

namespace vazodizovo::bench {
namespace {

struct Point {
    double t = 0;
    ProcessSample process;
    double fps = 0;
    double delayP50 = 0;
    double load = 0;
};

void BM_Soak1080p(benchmark::State& state) {
    XDesktop desktop;
    desktop.startAnimation(XDesktop::Motion::varied);
    const int seconds = envSeconds("OVANE_SOAK_SECONDS", 600);
    const int interval = envSeconds("OVANE_SOAK_INTERVAL", 10);
    for (auto _ : state) {
        AgentSession session(desktop.name());
        if (auto failure = session.share()) {
            state.SkipWithError(failure->c_str());
            break;
        }
        std::vector<Point> series;
        const auto t0 = std::chrono::steady_clock::now();
        auto previous = sampleProcess(session.agentPid());
        auto previousCounts = session.screen().counts();
        session.screen().takeDelays();
        std::printf("%6s %8s %8s %5s %7s %6s %7s %9s %5s\n", "t_s", "rss_MiB", "peak_MiB", "fds",
                    "threads", "fps", "cpu_%", "delay_p50", "load");
        for (int elapsed = interval; elapsed <= seconds; elapsed += interval) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(elapsed));
            Point p;
            p.t = elapsed;
            p.process = sampleProcess(session.agentPid());
            const auto counts = session.screen().counts();
            p.fps = double(counts.decoded - previousCounts.decoded) / interval;
            p.delayP50 = percentile(session.screen().takeDelays(), 0.5);
            p.load = loadAverage();
            const double cpu =
                100.0 * (p.process.cpuSeconds - previous.cpuSeconds) / double(interval);
            std::printf("%6.0f %8.1f %8.1f %5d %7d %6.1f %7.1f %9.1f %5.2f\n", p.t,
                        p.process.rssMiB, p.process.peakRssMiB, p.process.fds, p.process.threads,
                        p.fps, cpu, p.delayP50, p.load);
            std::fflush(stdout);
            previous = p.process;
            previousCounts = counts;
            series.push_back(p);
        }
        const auto status = session.stop();
        if (status != 0) {
            state.SkipWithError("the agent did not exit cleanly");
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

        // After the first minute: growth of RSS (last sample against the first one past a
        // minute, and the highest against it), descriptors and threads.
        const Point* base = nullptr;
        double maxRss = 0;
        int minFds = 1 << 30, maxFds = 0, minThreads = 1 << 30, maxThreads = 0;
        for (const auto& p : series) {
            if (p.t < 60) {
                continue;
            }
            if (!base) {
                base = &p;
            }
            maxRss = std::max(maxRss, p.process.rssMiB);
            minFds = std::min(minFds, p.process.fds);
            maxFds = std::max(maxFds, p.process.fds);
            minThreads = std::min(minThreads, p.process.threads);
            maxThreads = std::max(maxThreads, p.process.threads);
        }
        if (base) {
            const double drift = series.back().process.rssMiB - base->process.rssMiB;
            const double peakOver = maxRss - base->process.rssMiB;
            state.counters["rss_at_1min_MiB"] = base->process.rssMiB;
            state.counters["rss_drift_after_1min_MiB"] = drift;
            state.counters["rss_max_over_1min_MiB"] = peakOver;
            state.counters["fd_range_after_1min"] = maxFds - minFds;
            state.counters["thread_range_after_1min"] = maxThreads - minThreads;
            const bool flat = drift < 2.0 && maxFds == minFds && maxThreads == minThreads;
            std::printf(
                "after the first minute: RSS %+.1f MiB (highest %+.1f), descriptors %d..%d, "
                "threads %d..%d: %s\n",
                drift, peakOver, minFds, maxFds, minThreads, maxThreads,
                flat ? "flat" : "NOT flat");
        }
    }
    desktop.stopAnimation();
}

BENCHMARK(BM_Soak1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vazodizovo::bench
