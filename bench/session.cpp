// The whole path at 1920x1080, full motion: the agent program (a child process: capture,
// encoding, sealing, tunnel) shares a private Xvfb animated at 30 Hz through the development
// relay on loopback to a viewer here that decodes every picture. Counters: the agent's CPU per
// frame and share of one core (from /proc, the agent alone), pictures decoded per second, the
// capture-to-decoded delay, the agent's peak RSS, and the load average around the run.
// OVANE_BENCH_SECONDS (default 60) sets the measured time, after a 2-second warm-up.
// Run by hand, inside scripts/test-env (a private HOME and keyring for the agent):
//   scripts/test-env build/release/bench/bench_session
#include <benchmark/benchmark.h>

#include "bench/agent_session.hpp"
#include "bench/x_desktop.hpp"

namespace vazodizovo::bench {
namespace {

XDesktop& desktop() {
    static XDesktop d;
    return d;
}

void BM_WholePath1080p(benchmark::State& state) {
    desktop().startAnimation(XDesktop::Motion::scroll);
    const int seconds = envSeconds("OVANE_BENCH_SECONDS", 60);
    for (auto _ : state) {
        AgentSession session(desktop().name());
        if (auto failure = session.share()) {
            state.SkipWithError(failure->c_str());
            break;
        }
        std::this_thread::sleep_for(2s);  // the rate control settles
        const double load0 = loadAverage();
        const auto v0 = session.viewerStats();
        const auto p0 = sampleProcess(session.agentPid());
        MachineStalls machine;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto v1 = session.viewerStats();
        machine.stop();
        const auto p1 = sampleProcess(session.agentPid());
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double load1 = loadAverage();
        const auto status = session.stop();
        if (status != 0) {
            state.SkipWithError("the agent did not exit cleanly");
        }

        const auto w = ViewerWindow::between(v0, v1);
        state.SetIterationTime(wall);
        const double sent = double(std::max<std::uint64_t>(1, w.videoFrames));
        const double cpu = p1.cpuSeconds - p0.cpuSeconds;
        state.counters["fps"] = double(w.pictures) / wall;
        state.counters["agent_cpu_ms_per_frame"] = 1000.0 * cpu / sent;
        state.counters["agent_cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["delay_p50_ms"] = percentile(w.delaysMs, 0.5);
        state.counters["delay_p99_ms"] = percentile(w.delaysMs, 0.99);
        reportMachineStalls(state, machine, w.paths, wall);
        state.counters["agent_peak_rss_MiB"] = p1.peakRssMiB;
        state.counters["agent_threads"] = p1.threads;
        state.counters["agent_dropped"] = double(w.agentDropped);
        state.counters["undecodable"] = double(w.undecodable);
        state.counters["kbit_per_s"] = double(w.videoBytes) * 8.0 / wall / 1000.0;
        state.counters["load_avg_before"] = load0;
        state.counters["load_avg_after"] = load1;
    }
    desktop().stopAnimation();
}

BENCHMARK(BM_WholePath1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vazodizovo::bench
