// Capture, conversion and encoding at 1080p on a private 1920x1080 Xvfb with full-motion content
// (a child process scrolls a busy picture across the screen at 30 Hz), next to ffmpeg's own
// grabber and x264 on the same display with the same preset, bit rate and thread count.
// Figures are counters: fps, CPU milliseconds per frame (process CPU, all threads), latency from
// grab to encoded sample, peak RSS. OVANE_BENCH_SECONDS (default 10) sets each run's length.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libyuv.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "bench/machine_stalls.hpp"
#include "bench/x_desktop.hpp"
#include "core/media/capture_x11.hpp"
#include "core/media/displays_x11.hpp"
#include "core/media/h264_encoder.hpp"
#include "tools/dev-viewer/h264_decoder.hpp"

namespace vazodizovo {
namespace {

using bench::loadAverage;
using bench::percentile;
using bench::reportMachineStalls;

using Clock = std::chrono::steady_clock;
// Picture size for the encoder settings, the synthetic pictures, the strides and the PSNR sums
// below; BM_FFmpeg1080p repeats it as the string 1920x1080, so both must change together.
constexpr int W = 1920, H = 1080;

// Run length from OVANE_BENCH_SECONDS, unset giving 10; atoi turns text that is not a number into
// 0 and max clamps it, so "abc", "0" and "-5" all become 1 second.
int seconds() {
    const char* s = std::getenv("OVANE_BENCH_SECONDS");
    return s ? std::max(1, std::atoi(s)) : 10;
}
// x264 thread count for this file's encoder and for ffmpeg alike, from OVANE_BENCH_THREADS with
// the same clamping to at least 1; default 2.
int x264Threads() {
    const char* s = std::getenv("OVANE_BENCH_THREADS");
    return s ? std::max(1, std::atoi(s)) : 2;
}

// User plus system CPU seconds for `who`; with RUSAGE_SELF that covers every thread of this
// process, encoder workers included. Microseconds are summed before dividing, so 0.6 s + 0.7 s
// still adds up to 1.3 s.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// ru_maxrss is in KiB on Linux, hence the division by 1024. It is a high-water mark for the whole
// process, never reset between benchmarks, which is why the memory-heavy ones are registered last.
double peakRssMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

using Display = bench::XDesktop;

// One X desktop for every benchmark in this file, made on first use and kept until the program
// exits.
Display& display() {
    static Display d;
    return d;
}

// Takes the first display listed for that desktop; at(0) throws if none is listed.
DisplayInfo screen() {
    return x11Displays(display().name()).at(0);
}

// Capture + conversion + encoding, as the agent runs them: pictures encoded on the capture
// thread, at most 30 per second, 4 Mbit/s.
void BM_CaptureEncode1080p(benchmark::State& state, const char* preset) {
    // The animation spans all iterations and is stopped after the loop; the 500 ms pause lets it
    // start drawing before capture begins.
    display().startAnimation();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The capture callback fills these vectors and encodeCpu under m on the capture thread; they
    // are read only after capture->stop() and encoder->finish(). They are declared outside the
    // loop, so they would accumulate if the registration did not pin Iterations(1).
    std::mutex m;
    std::vector<double> grabMs, encodeMs;
    std::vector<bench::MachineStalls::Interval> paths;  // each picture's grab to encoded
    std::atomic<int> frames{0};
    double encodeCpu = 0;
    for (auto _ : state) {
        // Encoded samples are thrown away: only the cost of producing them is measured, at 4
        // Mbit/s and 30 fps.
        auto encoder = makeH264Encoder({W, H, 4'000'000, 30}, [&](const EncodedSample&) {},
                                       {preset, x264Threads()});
        CaptureOptions o;
        o.maxFPS = 30;
        auto capture = makeX11ScreenCapture(
            screen(), o,
            [&](const CapturedSample& s) {
                // Steady-clock microseconds; the subtractions below only make sense if
                // presentationMicros is on the same time base.
                auto micros = [] {
                    return std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now().time_since_epoch())
                        .count();
                };
                timespec t0{}, t1{};
                auto delivered = micros();
                // CLOCK_THREAD_CPUTIME_ID counts only the capture thread's CPU inside encode();
                // time spent by x264's own worker threads shows up only in the process-wide cpu
                // figure.
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
                encoder->encode(s);
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
                auto now = micros();
                std::lock_guard lock(m);
                encodeCpu += double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
                // Dereferencing presentationMicros assumes the capture stamps every sample it
                // delivers.
                paths.push_back({*s.presentationMicros, now});
                // The path splits into grab and conversion (capture stamp to callback) and
                // encoding (callback to return); for example 12 ms plus 9 ms make a 21 ms path.
                grabMs.push_back(double(delivered - *s.presentationMicros) / 1000.0);
                encodeMs.push_back(double(now - delivered) / 1000.0);
                ++frames;
            },
            [](ErrorPtr) {}, display().name());
        // Stall sampling begins just before capture starts and ends after the encoder drains, so
        // it covers the same window as the latency paths.
        bench::MachineStalls machine;
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        // t0 is taken before startAndWait, and wall is read after finish(), so the measured time
        // includes capture start-up and the encoder's drain.
        auto t0 = Clock::now();
        capture->startAndWait();
        std::this_thread::sleep_for(std::chrono::seconds(seconds()));
        capture->stop();
        encoder->finish();
        machine.stop();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        state.SetIterationTime(wall);
        // Clamping to 1 avoids a division by zero when no frame arrived; the per-frame figures
        // then read as if one frame had.
        int n = std::max(1, frames.load());
        state.counters["fps"] = double(n) / wall;
        // For example, 3 s of process CPU over 300 frames in 10 s gives 10 ms per frame and 30% of
        // one core.
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / n;
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["encode_thread_cpu_ms_per_frame"] = 1000.0 * encodeCpu / n;
        const auto latencyMs = bench::lengthsMs(paths);
        state.counters["latency_p50_ms"] = percentile(latencyMs, 0.5);
        state.counters["latency_p99_ms"] = percentile(latencyMs, 0.99);
        // The two halves: grab and conversion, then encoding.
        state.counters["grab_convert_p50_ms"] = percentile(grabMs, 0.5);
        state.counters["grab_convert_p99_ms"] = percentile(grabMs, 0.99);
        state.counters["encode_p50_ms"] = percentile(encodeMs, 0.5);
        state.counters["encode_p99_ms"] = percentile(encodeMs, 0.99);
        state.counters["load_avg"] = loadAverage();
        state.counters["peak_rss_MiB"] = peakRssMiB();
        reportMachineStalls(state, machine, paths, wall);
    }
    display().stopAnimation();
}

// Typing on a still desktop (one small rectangle drawn per frame): what a picture costs when
// little changes, here and in the X server.
void BM_Typing1080p(benchmark::State& state) {
    // Typing motion instead of the scroll; only a small part of the screen changes per frame.
    display().startAnimation(bench::XDesktop::Motion::typing);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        // The counter lives inside the loop here, so each iteration starts from zero.
        std::atomic<int> frames{0};
        auto encoder = makeH264Encoder({W, H, 4'000'000, 30}, [](const EncodedSample&) {},
                                       {"ultrafast", x264Threads()});
        CaptureOptions o;
        o.maxFPS = 30;
        auto capture = makeX11ScreenCapture(
            screen(), o,
            [&](const CapturedSample& s) {
                encoder->encode(s);
                ++frames;
            },
            [](ErrorPtr) {}, display().name());
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        // X server CPU is sampled over the same window as this process's CPU, so the two can be
        // compared per frame.
        double server0 = display().serverCpuSeconds();
        auto t0 = Clock::now();
        capture->startAndWait();
        std::this_thread::sleep_for(std::chrono::seconds(seconds()));
        capture->stop();
        encoder->finish();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        double server = display().serverCpuSeconds() - server0;
        state.SetIterationTime(wall);
        int n = std::max(1, frames.load());
        state.counters["fps"] = double(n) / wall;
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / n;
        // The server's figure includes drawing the typing itself.
        state.counters["x_server_cpu_ms_per_frame"] = 1000.0 * server / n;
    }
    display().stopAnimation();
}

// Capture and conversion alone (grab + cursor + BGRA to I420), on the same animation.
void BM_CaptureOnly1080p(benchmark::State& state) {
    // No encoder: the callback only counts frames, leaving the cost of grab, cursor and
    // conversion.
    display().startAnimation();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        std::atomic<int> frames{0};
        CaptureOptions o;
        o.maxFPS = 30;
        auto capture = makeX11ScreenCapture(
            screen(), o, [&](const CapturedSample&) { ++frames; }, [](ErrorPtr) {},
            display().name());
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        auto t0 = Clock::now();
        capture->startAndWait();
        std::this_thread::sleep_for(std::chrono::seconds(seconds()));
        capture->stop();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        state.SetIterationTime(wall);
        int n = std::max(1, frames.load());
        state.counters["fps"] = double(n) / wall;
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / n;
    }
    display().stopAnimation();
}

// A busy desktop picture twice the screen's width (BGRA), to scroll 8 pixels per frame.
const std::vector<std::uint8_t>& busyDesktop() {
    // Built once, on first call, from fixed seed 7, so every run scrolls the same picture. The
    // 0xE8 fill sets all four bytes, alpha included.
    static const auto wide = [] {
        std::vector<std::uint8_t> wide(std::size_t(2 * W) * H * 4, 0xE8);
        std::mt19937 rng(7);
        // The first 300 rectangles are big (80 to 479 by 40 to 339 pixels), the other 3700 small
        // (4 to 63 by 2 to 11); OR-ing 0xFF000000 makes every colour opaque.
        for (int i = 0; i < 4000; ++i) {
            std::uint32_t colour = rng() | 0xFF000000u;
            bool big = i < 300;
            int x = int(rng() % (2 * W)), y = int(rng() % H);
            int w = big ? 80 + int(rng() % 400) : 4 + int(rng() % 60);
            int h = big ? 40 + int(rng() % 300) : 2 + int(rng() % 10);
            // Clipping keeps each rectangle inside the wide picture: at x = 3800 a 100-pixel width
            // becomes 40, since 2W is 3840.
            w = std::min(w, 2 * W - x);
            h = std::min(h, H - y);
            libyuv::ARGBRect(wide.data(), 2 * W * 4, x, y, w, h, colour);
        }
        return wide;
    }();
    return wide;
}
const std::uint8_t* scrolled(int frame) {
    // The window starts (frame*8)%W pixels into each row, always below W, so a W-wide read stays
    // inside the 2W-wide row; callers must use a stride of 2W*4. The offset returns to 0 at frame
    // 240, so the scroll repeats every 8 s at 30 Hz.
    return busyDesktop().data() + std::size_t((frame * 8) % W) * 4;
}

// libyuv's ARGB order is B, G, R, A in memory, which is why BGRA pixels go in. W and H are fixed,
// so p must be a 1920x1080 picture.
void toI420(const std::uint8_t* bgra, int stride, I420Picture& p) {
    libyuv::ARGBToI420(bgra, stride, p.dataY(), p.strideY(), p.dataU(), p.strideUV(), p.dataV(),
                       p.strideUV(), W, H);
}

// Each picture holds at least W*H*3/2 bytes, about 3.1 MB, so 90 of them take roughly 280 MB.
std::vector<I420Picture> desktopFrames(int count) {
    std::vector<I420Picture> frames;
    for (int f = 0; f < count; ++f) {
        I420Picture p(W, H);
        toI420(scrolled(f), 2 * W * 4, p);
        frames.push_back(std::move(p));
    }
    return frames;
}

// The same path without the X server, as a reference for what this machine does to a latency
// tail: every 33 ms the next scrolled picture is copied (as the server copies the screen into
// the shared segment), converted and encoded, timed from the start of the copy.
void BM_PacedWithoutX1080p(benchmark::State& state) {
    for (auto _ : state) {
        auto encoder = makeH264Encoder({W, H, 4'000'000, 30}, [](const EncodedSample&) {},
                                       {"ultrafast", x264Threads()});
        // A tightly packed W-wide copy, so the conversion reads with stride W*4, as it would from
        // a shared segment.
        std::vector<std::uint8_t> grab(std::size_t(W) * H * 4);
        I420Picture picture(W, H);
        std::vector<bench::MachineStalls::Interval> paths;
        bench::MachineStalls machine;
        auto t0 = Clock::now();
        auto next = t0;
        // The loop ends on wall time, so the frame count depends on the machine. next advances
        // from t0 in fixed 33,333 µs steps; after an overrun it already lies in the past, so the
        // next frame starts at once, catching up instead of drifting.
        for (int f = 0; Clock::now() - t0 < std::chrono::seconds(seconds()); ++f) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(33'333);
            auto start = bench::MachineStalls::micros();
            libyuv::ARGBCopy(scrolled(f), 2 * W * 4, grab.data(), W * 4, W, H);
            toI420(grab.data(), W * 4, picture);
            // The copy's start serves as the timestamp, with a duration of one 30 Hz period.
            encoder->encode(picture, start, 33'333);
            paths.push_back({start, bench::MachineStalls::micros()});
        }
        encoder->finish();
        machine.stop();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(wall);
        const auto latencyMs = bench::lengthsMs(paths);
        state.counters["latency_p50_ms"] = percentile(latencyMs, 0.5);
        state.counters["latency_p99_ms"] = percentile(latencyMs, 0.99);
        state.counters["load_avg"] = loadAverage();
        reportMachineStalls(state, machine, paths, wall);
    }
}

// Encoding alone at 30 pictures per second of content, 4 Mbit/s: CPU per picture and the
// quality reached (luma PSNR of the decoded stream against the input).
void BM_Encode1080p(benchmark::State& state, const char* preset) {
    // Static, so it is made once for all three presets and held until exit; 90 pictures are 3 s of
    // content at 30 fps.
    static const auto frames = desktopFrames(90);
    for (auto _ : state) {
        std::vector<EncodedSample> out;
        auto encoder = makeH264Encoder({W, H, 4'000'000, 30},
                                       [&](const EncodedSample& s) { out.push_back(s); },
                                       {preset, x264Threads()});
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Timestamps advance 33,333 µs per picture whatever the encoding speed, so the rate
            // control sees 30 pictures per second of content.
            encoder->encode(frames[i], std::int64_t(i) * 33'333, 33'333);
        }
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        state.SetIterationTime(wall);
        double n = double(frames.size());
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / n;
        std::size_t bytes = 0;
        for (const auto& s : out) {
            bytes += s.data.size();
        }
        // Bits divided by the content's duration n/30 seconds, not by wall time; 1,500,000 bytes
        // over 3 s give 4000 kbit/s.
        state.counters["kbit_per_s"] = double(bytes) * 8.0 / (n / 30.0) / 1000.0;
        // Quality at this bit rate, through the technician's own decoder.
        dev::H264Decoder decoder(*encoder->avcc());
        double mse = 0;
        int decoded = 0;
        // Pairs the i-th sample with the i-th input picture. Samples for which the decoder returns
        // no picture are left out of both the sum and the count.
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (auto picture = decoder.decode(out[i].data)) {
                std::uint64_t sse = 0;
                for (int y = 0; y < H; ++y) {
                    // Summed row by row because the decoded luma is packed with stride W, while
                    // the input picture uses its own strideY.
                    sse += libyuv::ComputeSumSquareError(
                        picture->y.data() + std::size_t(y) * W,
                        frames[i].dataY() + std::size_t(y) * frames[i].strideY(), W);
                }
                // PSNR comes from the mean of the per-picture MSEs: a mean of 6.5 gives
                // 10*log10(65025/6.5), about 40 dB.
                mse += double(sse) / (double(W) * H);
                ++decoded;
            }
        }
        // No counter when nothing was decoded, which avoids dividing by zero.
        if (decoded > 0) {
            state.counters["luma_psnr_dB"] = 10.0 * std::log10(255.0 * 255.0 / (mse / decoded));
        }
    }
}

// The conversion alone: one 1080p BGRA picture to I420.
void BM_ConvertBGRAToI420_1080p(benchmark::State& state) {
    // Fixed seed, so the input is identical on every run.
    std::vector<std::uint8_t> bgra(std::size_t(W) * H * 4);
    std::mt19937 rng(1);
    for (auto& b : bgra) {
        b = std::uint8_t(rng());
    }
    I420Picture out(W, H);
    // Not manually timed and no fixed iteration count: the library chooses how many conversions to
    // time.
    for (auto _ : state) {
        libyuv::ARGBToI420(bgra.data(), W * 4, out.dataY(), out.strideY(), out.dataU(),
                           out.strideUV(), out.dataV(), out.strideUV(), W, H);
        // Keeps the compiler from removing a conversion whose output is never read.
        benchmark::ClobberMemory();
    }
}

// A still desktop: what the capture costs while nothing changes (20 s).
void BM_StillDesktop(benchmark::State& state) {
    // No animation is started here; the animated benchmarks all stop theirs on exit, so the
    // desktop is still.
    for (auto _ : state) {
        std::atomic<int> frames{0};
        CaptureOptions o;
        o.maxFPS = 30;
        auto capture = makeX11ScreenCapture(
            screen(), o, [&](const CapturedSample&) { ++frames; }, [](ErrorPtr) {},
            display().name());
        capture->startAndWait();
        // The first capture delivers a full picture; waiting a second keeps it out of the
        // counters.
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the first picture
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        auto t0 = Clock::now();
        int before = frames.load();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // CPU is read before stop(), so the capture's shutdown cost is not counted; pictures is
        // the number delivered during the 20 s.
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        capture->stop();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["pictures"] = frames.load() - before;
    }
}

// ffmpeg's grabber and x264 on the same animation, same preset, rate and threads; `cabac`
// also gives it the agent's entropy coder (its ultrafast preset uses CAVLC, which costs less
// CPU and more bits).
void BM_FFmpeg1080p(benchmark::State& state, const char* preset, bool cabac) {
    display().startAnimation();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        std::string threads = std::to_string(x264Threads());
        std::string duration = std::to_string(seconds());
        // t0 is taken before the fork, so wall time includes ffmpeg's start-up.
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            // Output is silenced and encoded video goes to the null muxer; -t makes ffmpeg exit by
            // itself after the run length. -bf 0 and the equal rate, maxrate and bufsize settings
            // are meant to keep it comparable to the encoder above.
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                   "-framerate", "30", "-video_size", "1920x1080", "-i", display().name().c_str(),
                   "-t", duration.c_str(), "-c:v", "libx264", "-preset", preset, "-tune",
                   "zerolatency", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M", "-bf", "0",
                   "-threads", threads.c_str(), "-coder", cabac ? "cabac" : "default", "-f", "null",
                   "-", static_cast<char*>(nullptr));
            // Reached only if exec fails; 127 fails the status check in the parent. _exit skips
            // the exit handlers and static destructors this forked copy inherited.
            _exit(127);
        }
        int status = 0;
        rusage u{};
        // wait4 returns the child's own resource usage, all its threads included, so this CPU
        // figure is ffmpeg's alone.
        wait4(pid, &status, 0, &u);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        // The frame count is assumed to be 30 per second rather than counted: 10 s gives 300, so
        // fps reads a little below 30 by ffmpeg's start-up time.
        double frames = 30.0 * seconds();
        state.SetIterationTime(wall);
        state.counters["fps"] = frames / wall;
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / frames;
        state.counters["peak_rss_MiB"] = double(u.ru_maxrss) / 1024.0;
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    }
    display().stopAnimation();
}

// One long iteration, timed by the wall time each body passes to SetIterationTime, reported in
// seconds.
BENCHMARK(BM_CaptureOnly1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CaptureEncode1080p, ultrafast, "ultrafast")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FFmpeg1080p, ultrafast, "ultrafast", false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FFmpeg1080p, ultrafast_cabac, "ultrafast", true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CaptureEncode1080p, superfast, "superfast")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_FFmpeg1080p, superfast, "superfast", false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Typing1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PacedWithoutX1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StillDesktop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Last: they hold 90 pictures in memory, which would show in the pipeline's peak RSS.
BENCHMARK(BM_ConvertBGRAToI420_1080p);
// Registered after the live pipelines: its static 90 pictures would otherwise raise their peak RSS
// figures.
BENCHMARK_CAPTURE(BM_Encode1080p, ultrafast, "ultrafast")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode1080p, superfast, "superfast")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode1080p, veryfast, "veryfast")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vazodizovo
