// The GNOME Wayland backend at 1080p on a headless compositor (one 1920x1080 virtual monitor):
// a fullscreen client redraws busy content at every frame (full motion), or shows a still
// picture. Capture (PipeWire, shared memory), conversion and x264 encoding run as the agent
// runs them. Figures: fps, the agent's CPU per frame (all its threads) and the compositor's
// (it renders and reads the picture back), capture-to-encoded latency, and on a still screen
// both processes' CPU in percent of one core. OVANE_BENCH_SECONDS (default 10) sets each run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "core/media/capture_mutter.hpp"
#include "core/media/displays_mutter.hpp"
#include "core/media/h264_encoder.hpp"
#include "tests/support/headless_compositor.hpp"

namespace vazodizovo {
namespace {

using bench::percentile;
using Clock = std::chrono::steady_clock;

int seconds() {
    const char* s = std::getenv("OVANE_BENCH_SECONDS");
    return s ? std::max(1, std::atoi(s)) : 10;
}

double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A process's CPU time in seconds, from /proc.
double processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stod(f);
        } else if (i == 15) {
            stime = std::stod(f);
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Session {
    test::HeadlessCompositor compositor{{{"1920x1080"}}};
    test::WaylandTestClient client{compositor};
    Session() { client.waitFor("ready"); }
};

Session& session() {
    static Session s;
    return s;
}

void run(benchmark::State& state, bool motion) {
    auto& s = session();
    if (motion) {
        s.client.send("animate");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        std::mutex m;
        std::vector<double> latencyMs;
        std::atomic<int> frames{0};
        auto encoder = makeH264Encoder({1920, 1080, 4'000'000, 30}, [](const EncodedSample&) {},
                                       {"ultrafast", 2});
        CaptureOptions o;
        o.maxFPS = 30;
        o.showsCursor = true;
        auto capture = makeMutterScreenCapture(
            mutterDisplays().at(0), o,
            [&](const CapturedSample& sample) {
                encoder->encode(sample);
                auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now().time_since_epoch())
                               .count();
                std::lock_guard lock(m);
                latencyMs.push_back(double(now - *sample.presentationMicros) / 1000.0);
                ++frames;
            },
            [](ErrorPtr) {});
        capture->startAndWait();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first pictures
        const int before = frames.load();
        const double agent0 = selfCpu();
        const double compositor0 = processCpu(s.compositor.compositorPid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds()));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double agent = selfCpu() - agent0;
        const double compositor = processCpu(s.compositor.compositorPid()) - compositor0;
        const int n = frames.load() - before;
        capture->stop();
        encoder->finish();
        state.SetIterationTime(wall);
        state.counters["fps"] = n / wall;
        state.counters["agent_cpu_percent_of_one_core"] = 100.0 * agent / wall;
        state.counters["compositor_cpu_percent_of_one_core"] = 100.0 * compositor / wall;
        if (n > 0) {
            state.counters["agent_cpu_ms_per_frame"] = 1000.0 * agent / n;
            state.counters["compositor_cpu_ms_per_frame"] = 1000.0 * compositor / n;
        }
        std::lock_guard lock(m);
        if (!latencyMs.empty()) {
            state.counters["capture_to_encoded_p50_ms"] = percentile(latencyMs, 0.5);
            state.counters["capture_to_encoded_p99_ms"] = percentile(latencyMs, 0.99);
        }
        state.counters["load_avg"] = bench::loadAverage();
    }
}

void BM_WaylandStill1080p(benchmark::State& state) {
    run(state, false);
}
void BM_WaylandFullMotion1080p(benchmark::State& state) {
    run(state, true);
}

// The still screen first: the client then animates until the process ends.
BENCHMARK(BM_WaylandStill1080p)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WaylandFullMotion1080p)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vazodizovo
