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

// One sample per interval: t is seconds since sharing began, process is the agent's state at that
// moment, and fps and delayP50 cover only the interval since the previous sample.
struct Point {
    double t = 0;
    ProcessSample process;
    double fps = 0;
    double delayP50 = 0;
    double load = 0;
};

// Runs a single iteration against one animated desktop. If sharing fails, the benchmark is skipped
// before any samples are taken.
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
        // Samples are scheduled at absolute offsets from t0, so time spent sampling and printing
        // does not push later samples back.
        const auto t0 = std::chrono::steady_clock::now();
        // These baselines make the first interval's CPU and picture figures count only what
        // happened after sharing started.
        auto previous = sampleProcess(session.agentPid());
        auto previousStats = session.viewerStats();
        std::printf("%6s %8s %8s %5s %7s %6s %7s %9s %5s\n", "t_s", "rss_MiB", "peak_MiB", "fds",
                    "threads", "fps", "cpu_%", "delay_p50", "load");
        // If the interval is longer than the whole run, no samples are taken, series stays empty
        // and the growth report is skipped.
        for (int elapsed = interval; elapsed <= seconds; elapsed += interval) {
            std::this_thread::sleep_until(t0 + std::chrono::seconds(elapsed));
            Point p;
            p.t = elapsed;
            p.process = sampleProcess(session.agentPid());
            const auto stats = session.viewerStats();
            const auto w = ViewerWindow::between(previousStats, stats);
            // For example, 300 pictures decoded in a 10 s interval prints 30.0.
            p.fps = double(w.pictures) / interval;
            p.delayP50 = percentile(w.delaysMs, 0.5);
            p.load = loadAverage();
            // This is CPU seconds per wall second as a percentage, so 2.5 CPU seconds in 10 s
            // prints 25.0. It can exceed 100 when several agent threads are busy.
            const double cpu =
                100.0 * (p.process.cpuSeconds - previous.cpuSeconds) / double(interval);
            std::printf("%6.0f %8.1f %8.1f %5d %7d %6.1f %7.1f %9.1f %5.2f\n", p.t,
                        p.process.rssMiB, p.process.peakRssMiB, p.process.fds, p.process.threads,
                        p.fps, cpu, p.delayP50, p.load);
            // Flushing makes each line appear during the run even when stdout is a pipe or file.
            std::fflush(stdout);
            previous = p.process;
            previousStats = stats;
            series.push_back(p);
        }
        // The session is stopped before the time is recorded, so the reported time includes the
        // agent's shutdown.
        const auto status = session.stop();
        if (status != 0) {
            state.SkipWithError("the agent did not exit cleanly");
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

        // After the first minute: the second minute against the last one, by medians, so
        // that a descriptor a once-a-second probe holds for an instant is no growth.
        auto window = [&](double from, double to, auto field) {
            std::vector<double> v;
            for (const auto& p : series) {
                // Each window is half-open. With a 10 s interval, (60, 120] holds the samples at
                // 70 through 120.
                if (p.t > from && p.t <= to) {
                    v.push_back(field(p.process));
                }
            }
            return percentile(v, 0.5);
        };
        const double end = series.empty() ? 0 : series.back().t;
        // At 180 s or more, the last-minute window (end-60, end] starts no earlier than 120, so it
        // cannot share samples with the second-minute window.
        if (end >= 180) {
            auto rss = [](const ProcessSample& s) { return s.rssMiB; };
            auto fds = [](const ProcessSample& s) { return double(s.fds); };
            auto threads = [](const ProcessSample& s) { return double(s.threads); };
            const double rssGrowth = window(end - 60, end, rss) - window(60, 120, rss);
            const double fdGrowth = window(end - 60, end, fds) - window(60, 120, fds);
            const double threadGrowth = window(end - 60, end, threads) - window(60, 120, threads);
            double highest = 0;
            for (const auto& p : series) {
                if (p.t > 60) {
                    // Each sample after the first minute is compared with the second-minute median
                    // RSS; the largest difference becomes the peak excursion.
                    highest = std::max(highest, p.process.rssMiB - window(60, 120, rss));
                }
            }
            state.counters["rss_second_minute_MiB"] = window(60, 120, rss);
            state.counters["rss_growth_MiB"] = rssGrowth;
            state.counters["rss_highest_over_second_minute_MiB"] = highest;
            state.counters["fd_growth"] = fdGrowth;
            state.counters["thread_growth"] = threadGrowth;
            // A run counts as flat only if RSS grew by less than 2 MiB and the descriptor and
            // thread medians did not grow at all.
            const bool flat = rssGrowth < 2.0 && fdGrowth <= 0 && threadGrowth <= 0;
            std::printf(
                "last minute against the second (medians): RSS %+.1f MiB (highest sample %+.1f), "
                "descriptors %+.0f, threads %+.0f: %s\n",
                rssGrowth, highest, fdGrowth, threadGrowth, flat ? "flat" : "NOT flat");
        }
    }
    // This is also reached after the break on a sharing failure, so the animation is stopped
    // either way.
    desktop.stopAnimation();
}

// With manual time, the figure reported for the single iteration is the wall time passed to
// SetIterationTime, shown in seconds.
BENCHMARK(BM_Soak1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vazodizovo::bench
