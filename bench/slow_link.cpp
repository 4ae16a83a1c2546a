// The whole path on a slow uplink. The benchmark builds the link itself: a network namespace
// for the relay and the viewer (this process moves into it), joined to the agent's by a veth
// pair (MTU 1500) whose agent end is shaped with tbf (rate R, burst 16 kb, latency 1000 ms) on
// the way out. The agent program stays in this process's first namespace, where its session bus
// is, and reaches the X server through its filesystem socket.
//
// Content (1920x1080, drawn at 30 Hz from pictures held here, each stamped with its number in a
// row of blocks, so that every decoded picture is compared with the very picture drawn):
// full-motion noise on a third of the screen over a busy desktop, scrolling text, typing.
// Per run: the picture delay (capture to decoded, exact on one machine) p50/p95/max, pictures
// decoded per second, the video bit rate, luma PSNR of decoded pictures against the drawn
// ones, the agent's drops; the run that changes the rate midway also gives the time to fit the
// stream to the cap and to come back to the unconstrained rate once it is lifted.
//
// Needs root (ip netns, tc). Run by hand, inside scripts/test-env, on the release preset:
//   scripts/test-env build/release/bench/bench_slow_link
// OVANE_BENCH_SECONDS (default 15) sets the measured time of each run; OVANE_AGENT_BINARY runs
// another build of the agent (the "before" column).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libyuv.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/agent_session.hpp"
#include "bench/figures.hpp"
#include "bench/x_desktop.hpp"

namespace vazodizovo::bench {
namespace {

constexpr int W = XDesktop::W, H = XDesktop::H;
constexpr int bandTop = H / 3, bandHeight = H / 3;
constexpr int noisePictures = 8;
constexpr int stampBits = 16, stampBlock = 32;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two namespaces and the shaped veth pair, for the whole run of the program.
class SlowLink {
  public:
    SlowLink() {
        const auto pid = std::to_string(getpid());
        ns_ = "ovane-far-" + pid;
        agentEnd_ = "ovna" + pid;
        farEnd_ = "ovnf" + pid;
        ownNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (ownNs_ < 0) {
            throw std::runtime_error("cannot open this process's network namespace");
        }
        const std::string setup =
            "ip netns add " + ns_ + " && ip link add " + agentEnd_ +
            " mtu 1500 type veth peer name " + farEnd_ + " mtu 1500 && ip link set " + farEnd_ +
            " netns " + ns_ + " && ip addr add " + agentAddress + "/30 dev " + agentEnd_ +
            " && ip link set " + agentEnd_ + " up && ip -n " + ns_ + " addr add " + farAddress +
            "/30 dev " + farEnd_ + " && ip -n " + ns_ + " link set " + farEnd_ + " up && ip -n " +
            ns_ + " link set lo up";
        if (run(setup) != 0) {
            cleanUp();
            throw std::runtime_error("cannot build the slow link (root, iproute2?)");
        }
        const int far = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
        // From here this thread, and every thread and child it makes, is on the far side.
        if (far < 0 || setns(far, CLONE_NEWNET) != 0) {
            cleanUp();
            throw std::runtime_error("cannot enter the far namespace");
        }
        ::close(far);
    }
    ~SlowLink() { cleanUp(); }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    static constexpr const char* agentAddress = "10.231.0.1";
    static constexpr const char* farAddress = "10.231.0.2";

    // Runs a program in the agent's namespace (the process's first one), keeping its pid.
    std::vector<std::string> agentLauncher() const {
        return {"/usr/bin/nsenter",
                "--net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ownNs_)};
    }

    // 0: no cap.
    void setRate(std::int64_t bitsPerSecond) const {
        const std::string prefix = agentLauncher()[0] + " " + agentLauncher()[1] + " ";
        if (bitsPerSecond <= 0) {
            run(prefix + "tc qdisc del dev " + agentEnd_ + " root 2>/dev/null");
            return;
        }
        const std::string cmd = prefix + "tc qdisc replace dev " + agentEnd_ + " root tbf rate " +
                                std::to_string(bitsPerSecond) + "bit burst 16kb latency 1000ms";
        if (run(cmd) != 0) {
            throw std::runtime_error("tc refused: " + cmd);
        }
    }

  private:
    void cleanUp() {
        if (!ns_.empty()) {
            run("ip netns del " + ns_ + " 2>/dev/null");  // takes the veth pair with it
            ns_.clear();
        }
    }

    std::string ns_, agentEnd_, farEnd_;
    int ownNs_ = -1;
};

SlowLink& slowLink() {
    static SlowLink link;  // before anything makes a thread or a socket
    return link;
}

XDesktop& desktop() {
    slowLink();
    static XDesktop d;
    return d;
}

class Animator;
Animator& animator();

// ---- What is drawn, held here in BGRA as the X server gets it -------------------------------

using Image = std::vector<std::uint8_t>;

Image busyDesktop() {
    Image img(std::size_t(W) * H * 4);
    libyuv::ARGBRect(img.data(), W * 4, 0, 0, W, H, 0xFFE8E8E8u);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t colour = rng() | 0xFF000000u;
        const bool big = i < 150;
        const int x = int(rng() % W), y = int(rng() % H);
        const int w = std::min(int(big ? 80 + rng() % 400 : 4 + rng() % 60), W - x);
        const int h = std::min(int(big ? 40 + rng() % 300 : 2 + rng() % 10), H - y);
        libyuv::ARGBRect(img.data(), W * 4, x, y, w, h, colour);
    }
    return img;
}

std::vector<Image> noiseBands() {
    std::vector<Image> bands;
    std::mt19937 rng(11);
    for (int i = 0; i < noisePictures; ++i) {
        Image band(std::size_t(W) * bandHeight * 4);
        for (std::size_t p = 0; p < band.size(); p += 4) {
            const std::uint32_t v = rng();
            std::memcpy(&band[p], &v, 3);
            band[p + 3] = 0xFF;
        }
        bands.push_back(std::move(band));
    }
    return bands;
}

// A page twice the screen's height of dark 5x7 glyphs on white, 8 pixels apart, lines of
// varying length, 14 pixels high. Its second half repeats the first, so that the scroll comes
// back to the top without a jump: a jump would be a page change, not scrolling.
Image textPage() {
    Image page(std::size_t(W) * 2 * H * 4, 0xFF);
    std::mt19937 rng(5);
    std::array<std::uint64_t, 64> glyphs{};
    for (auto& g : glyphs) {
        g = (std::uint64_t(rng()) << 32 | rng()) & ((std::uint64_t(1) << 35) - 1);
    }
    for (int line = 0; line * 14 + 10 < H; ++line) {
        const int length = 40 + int(rng() % 190);
        for (int c = 0; c < length && 16 + c * 8 + 5 < W; ++c) {
            if (rng() % 7 == 0) {
                continue;  // a space
            }
            const auto g = glyphs[rng() % glyphs.size()];
            for (int b = 0; b < 35; ++b) {
                if (g >> b & 1) {
                    const int x = 16 + c * 8 + b % 5, y = line * 14 + 4 + b / 5;
                    std::memset(&page[(std::size_t(y) * W + std::size_t(x)) * 4], 0x20, 3);
                }
            }
        }
    }
    std::copy(page.begin(), page.begin() + std::ptrdiff_t(W) * H * 4,
              page.begin() + std::ptrdiff_t(W) * H * 4);
    return page;
}

struct TypedBox {
    int x, y, w, h;
    std::uint32_t colour;
};
TypedBox typedBox(int frame) {
    const std::uint32_t hash = std::uint32_t(frame) * 2654435761u;
    return {100 + (frame % 60) * 14, 100 + ((frame / 60) % 40) * 22, 10, 16,
            0xFF000000u | (hash >> 8 & 0x3F3F3F)};
}

// The frame's number in a row of black or white blocks at the top left.
void stamp(std::uint8_t* bgra, int frame) {
    for (int i = 0; i < stampBits; ++i) {
        const std::uint32_t colour = (frame >> i & 1) ? 0xFFFFFFFFu : 0xFF000000u;
        libyuv::ARGBRect(bgra, W * 4, i * stampBlock, 0, stampBlock, stampBlock, colour);
    }
}

int readStamp(const dev::DecodedPicture& p) {
    int frame = 0;
    for (int i = 0; i < stampBits; ++i) {
        int sum = 0;
        for (int y = 8; y < 24; ++y) {
            for (int x = 8; x < 24; ++x) {
                sum += p.y[std::size_t(y) * std::size_t(p.width) + std::size_t(i * stampBlock + x)];
            }
        }
        frame |= (sum / 256 > 128 ? 1 : 0) << i;
    }
    return frame;
}

enum class Content { noise, text, typing };

struct Pictures {
    Image desktop = busyDesktop();
    std::vector<Image> bands = noiseBands();
    Image page = textPage();
};
const Pictures& pictures() {
    static const Pictures p;
    return p;
}

int textOffset(int frame) {
    return (frame * 4) % H;
}

// The picture drawn as frame `frame`, as the viewer should see it. Typing keeps its screen in
// `typed` and must be asked in increasing order.
class Reference {
  public:
    explicit Reference(Content content) : content_(content), typed_(pictures().desktop) {}

    const Image& at(int frame) {
        const auto& pics = pictures();
        switch (content_) {
            case Content::noise:
                image_ = pics.desktop;
                std::memcpy(&image_[std::size_t(bandTop) * W * 4],
                            pics.bands[std::size_t(frame % noisePictures)].data(),
                            pics.bands.front().size());
                break;
            case Content::text:
                image_.assign(pics.page.begin() + std::ptrdiff_t(textOffset(frame)) * W * 4,
                              pics.page.begin() + std::ptrdiff_t(textOffset(frame) + H) * W * 4);
                break;
            case Content::typing:
                while (typedUpTo_ < frame) {
                    const auto b = typedBox(++typedUpTo_);
                    libyuv::ARGBRect(typed_.data(), W * 4, b.x, b.y, b.w, b.h, b.colour);
                }
                image_ = typed_;
                break;
        }
        stamp(image_.data(), frame);
        return image_;
    }

  private:
    Content content_;
    Image typed_;
    int typedUpTo_ = -1;  // the last frame whose box is in typed_
    Image image_;
};

// ---- The animator: a child process drawing frame after frame at 30 Hz ------------------------

void putImage(xcb_connection_t* c, xcb_drawable_t target, xcb_gcontext_t gc, const Image& img,
              int width, int height, int top = 0) {
    const std::uint32_t maxBytes = xcb_get_maximum_request_length(c) * 4 - 64;
    const int rowsPerRequest = std::max(1, int(maxBytes / std::uint32_t(width * 4)));
    for (int y = 0; y < height; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, std::uint16_t(width),
                      std::uint16_t(rows), 0, std::int16_t(top + y), 0, 24,
                      std::uint32_t(rows) * std::uint32_t(width) * 4,
                      img.data() + std::size_t(y) * std::size_t(width) * 4);
    }
}

// Draws `content` from frame 0 until a byte arrives on `commands` (the next content, or the end
// of the pipe); returns that byte, or -1.
int animate(xcb_connection_t* c, int commands, Content content) {
    const auto& pics = pictures();
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    // The pointer out of the way: the capture draws it, the references do not.
    xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, W - 1, H - 1);
    std::vector<xcb_pixmap_t> bands;
    xcb_pixmap_t page = 0;
    xcb_pixmap_t scratch = 0;  // a whole text picture is made here, then shown in one copy
    if (content == Content::text) {
        page = xcb_generate_id(c);
        xcb_create_pixmap(c, s->root_depth, page, s->root, W, 2 * H);
        putImage(c, page, gc, pics.page, W, 2 * H);
        scratch = xcb_generate_id(c);
        xcb_create_pixmap(c, s->root_depth, scratch, s->root, W, H);
    } else {
        putImage(c, s->root, gc, pics.desktop, W, H);
    }
    if (content == Content::noise) {
        for (const auto& band : pics.bands) {
            xcb_pixmap_t p = xcb_generate_id(c);
            xcb_create_pixmap(c, s->root_depth, p, s->root, W, bandHeight);
            putImage(c, p, gc, band, W, bandHeight);
            bands.push_back(p);
        }
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    auto next = Clock::now();
    for (int frame = 0;; ++frame) {
        switch (content) {
            case Content::noise:
                xcb_copy_area(c, bands[std::size_t(frame % noisePictures)], s->root, gc, 0, 0, 0,
                              bandTop, W, bandHeight);
                break;
            case Content::text:
                xcb_copy_area(c, page, scratch, gc, 0, std::int16_t(textOffset(frame)), 0, 0, W, H);
                break;
            case Content::typing: {
                const auto b = typedBox(frame);
                std::uint32_t colour = b.colour & 0xFFFFFF;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                xcb_rectangle_t r{std::int16_t(b.x), std::int16_t(b.y), std::uint16_t(b.w),
                                  std::uint16_t(b.h)};
                xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
                break;
            }
        }
        std::vector<xcb_rectangle_t> on, off;
        for (int i = 0; i < stampBits; ++i) {
            xcb_rectangle_t r{std::int16_t(i * stampBlock), 0, stampBlock, stampBlock};
            (frame >> i & 1 ? on : off).push_back(r);
        }
        const xcb_drawable_t target = scratch != 0 ? scratch : s->root;
        std::uint32_t white = 0xFFFFFF, black = 0;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
        xcb_poly_fill_rectangle(c, target, gc, std::uint32_t(on.size()), on.data());
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &black);
        xcb_poly_fill_rectangle(c, target, gc, std::uint32_t(off.size()), off.data());
        if (scratch != 0) {
            xcb_copy_area(c, scratch, s->root, gc, 0, 0, 0, 0, W, H);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c)) {
            return -1;
        }
        next += std::chrono::microseconds(33'333);
        std::this_thread::sleep_until(next);
        pollfd p{commands, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            break;
        }
    }
    for (auto p : bands) {
        xcb_free_pixmap(c, p);
    }
    if (page != 0) {
        xcb_free_pixmap(c, page);
        xcb_free_pixmap(c, scratch);
    }
    xcb_free_gc(c, gc);
    char command = 0;
    return read(commands, &command, 1) == 1 ? command : -1;
}

// The animator is one child process for the whole program, made before this process has any
// thread (a child forked later could inherit a lock held by another thread); it is told which
// content to draw through a pipe.
class Animator {
  public:
    explicit Animator(const std::string& display) {
        pictures();  // made before the fork, shared with the child
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
            char command = 0;
            int next = read(fds[0], &command, 1) == 1 ? command : -1;
            while (next >= 0 && next != idle) {
                next = animate(c, fds[0], static_cast<Content>(next));
                while (next == idle) {
                    char again = 0;
                    next = read(fds[0], &again, 1) == 1 ? again : -1;
                }
            }
            _exit(0);
        }
        ::close(fds[0]);
        commands_ = fds[1];
    }
    ~Animator() {
        ::close(commands_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

    // Starts drawing `content` from its frame 0.
    void draw(Content content) { send(static_cast<char>(content)); }
    void stop() { send(idle); }

  private:
    static constexpr char idle = 100;
    void send(char command) {
        if (write(commands_, &command, 1) != 1) {
            throw std::runtime_error("the animator is gone");
        }
    }
    pid_t pid_ = -1;
    int commands_ = -1;
};

Animator& animator() {
    static Animator a(desktop().name());
    return a;
}

// Draws one content while it lives.
class Animation {
  public:
    explicit Animation(Content content) { animator().draw(content); }
    ~Animation() { animator().stop(); }
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;
};

// ---- What the viewer sees -------------------------------------------------------------------

// Luma PSNR of decoded pictures against the drawn ones (at most ~6 comparisons a second, to
// leave the machine to the path measured), and the video's arrival in time.
class Watcher {
  public:
    explicit Watcher(Content content)
        : trace_(std::getenv("OVANE_BENCH_TRACE") != nullptr),
          dumpDir_(std::getenv("OVANE_BENCH_DUMP") != nullptr ? std::getenv("OVANE_BENCH_DUMP")
                                                              : ""),
          reference_(content),
          yPlane_(std::size_t(W) * H),
          uPlane_(std::size_t(W / 2) * (H / 2)),
          vPlane_(std::size_t(W / 2) * (H / 2)) {}

    void install(dev::DevViewer& viewer) {
        viewer.setOnPicture([this](const dev::DecodedPicture& p) { onPicture(p); });
        viewer.setOnSecureFrame([this](MsgType type, std::uint8_t, const Bytes& plain) {
            if (type == MsgType::video) {
                const bool key = plain.size() > 8 && plain[8] != 0;  // the sample's key-frame byte
                if (trace_ && (key || plain.size() > 30000)) {
                    std::fprintf(stderr, "%.3f s: %s of %zu bytes\n", double(steadyMicros()) / 1e6,
                                 key ? "key frame" : "picture", plain.size());
                }
                std::lock_guard lock(mutex_);
                arrivals_.push_back({steadyMicros(), plain.size()});
                keyFrames_ += key ? 1 : 0;
            }
        });
    }

    // Luma PSNR of each picture compared since the last call (and forgets them). Reported per
    // picture, as the mean, the median and the worst tenth: one outlier (a picture caught
    // mid-scroll after a loss) would otherwise dominate a figure taken from the mean error.
    std::vector<double> takePsnr() {
        std::lock_guard lock(mutex_);
        return std::exchange(psnr_, {});
    }
    int takeKeyFrames() {
        std::lock_guard lock(mutex_);
        return std::exchange(keyFrames_, 0);
    }
    int misread() const {
        std::lock_guard lock(mutex_);
        return misread_;
    }
    // Video bits received in [from, to), per second.
    double bitrate(std::int64_t fromMicros, std::int64_t toMicros) const {
        std::lock_guard lock(mutex_);
        double bytes = 0;
        for (const auto& a : arrivals_) {
            if (a.first >= fromMicros && a.first < toMicros) {
                bytes += double(a.second);
            }
        }
        return bytes * 8.0 / (double(toMicros - fromMicros) / 1e6);
    }

  private:
    void onPicture(const dev::DecodedPicture& p) {
        if (p.width != W || p.height != H) {
            return;
        }
        const auto now = Clock::now();
        if (now - lastCompared_ < std::chrono::milliseconds(160)) {
            return;
        }
        lastCompared_ = now;
        const int stamped = readStamp(p);
        // The number read must follow the last one: a misread stamp would compare unrelated
        // pictures.
        if (lastFrame_ >= 0 && (stamped < lastFrame_ || stamped > lastFrame_ + 30 * 60)) {
            std::lock_guard lock(mutex_);
            ++misread_;
            return;
        }
        lastFrame_ = stamped;
        const Image& ref = reference_.at(stamped);
        libyuv::ARGBToI420(ref.data(), W * 4, yPlane_.data(), W, uPlane_.data(), W / 2,
                           vPlane_.data(), W / 2, W, H);
        const auto sse = libyuv::ComputeSumSquareErrorPlane(yPlane_.data(), W, p.y.data(), W, W, H);
        const double mse =
            std::max(double(sse) / (double(W) * H), 1e-3);  // caps identical at 78 dB
        const double psnr = 10.0 * std::log10(255.0 * 255.0 / mse);
        dumpIfPoor(psnr, stamped, p.y);
        std::lock_guard lock(mutex_);
        psnr_.push_back(psnr);
    }

    // With OVANE_BENCH_DUMP set to a folder, the first few poor pictures are written there
    // beside what was drawn (greyscale PGM), to be looked at.
    void dumpIfPoor(double psnr, int frame, const std::vector<std::uint8_t>& decoded) {
        if (dumpDir_.empty() || psnr >= 30 || dumped_ >= 4) {
            return;
        }
        ++dumped_;
        const auto write = [&](const std::string& name, const std::uint8_t* y) {
            const std::string path = dumpDir_ + "/" + name + ".pgm";
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fprintf(f, "P5 %d %d 255\n", W, H);
                std::fwrite(y, 1, std::size_t(W) * H, f);
                std::fclose(f);
            }
        };
        const auto tag = "frame" + std::to_string(frame) + "_" + std::to_string(int(psnr)) + "dB";
        write(tag + "_decoded", decoded.data());
        write(tag + "_drawn", yPlane_.data());
    }

    const bool trace_;           // OVANE_BENCH_TRACE: large pictures on stderr
    const std::string dumpDir_;  // OVANE_BENCH_DUMP: where poor pictures go
    Reference reference_;        // decoding thread only
    Image yPlane_, uPlane_, vPlane_;
    Clock::time_point lastCompared_{};
    int dumped_ = 0;
    int lastFrame_ = -1;
    mutable std::mutex mutex_;
    std::vector<double> psnr_;
    int misread_ = 0;
    int keyFrames_ = 0;
    std::vector<std::pair<std::int64_t, std::size_t>> arrivals_;
};

struct Window {
    double wall = 0;
    ViewerWindow viewer;
};

Window measure(AgentSession& session, std::chrono::milliseconds length) {
    const auto v0 = session.viewerStats();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(length);
    const auto v1 = session.viewerStats();
    return {std::chrono::duration<double>(Clock::now() - t0).count(),
            ViewerWindow::between(v0, v1)};
}

void report(benchmark::State& state, const Window& w, Watcher& watcher, const std::string& tag) {
    const auto& d = w.viewer.delaysMs;
    state.counters[tag + "delay_p50_ms"] = percentile(d, 0.5);
    state.counters[tag + "delay_p95_ms"] = percentile(d, 0.95);
    state.counters[tag + "delay_max_ms"] = d.empty() ? 0.0 : *std::max_element(d.begin(), d.end());
    state.counters[tag + "fps"] = double(w.viewer.pictures) / w.wall;
    state.counters[tag + "kbit_per_s"] = double(w.viewer.videoBytes) * 8.0 / w.wall / 1000.0;
    const auto psnr = watcher.takePsnr();
    double mean = std::nan("");
    if (!psnr.empty()) {
        mean = 0;
        for (double v : psnr) {
            mean += v / double(psnr.size());
        }
    }
    state.counters[tag + "psnr_mean_dB"] = mean;
    // From the mean error, as before: one bad picture weighs as much as many good ones.
    double mse = 0;
    for (double v : psnr) {
        mse += 255.0 * 255.0 / std::pow(10.0, v / 10.0) / double(psnr.size());
    }
    state.counters[tag + "psnr_of_mean_error_dB"] =
        psnr.empty() ? std::nan("") : 10.0 * std::log10(255.0 * 255.0 / mse);
    state.counters[tag + "psnr_p50_dB"] = psnr.empty() ? std::nan("") : percentile(psnr, 0.5);
    state.counters[tag + "psnr_p10_dB"] = psnr.empty() ? std::nan("") : percentile(psnr, 0.1);
    state.counters[tag + "psnr_pictures"] = double(psnr.size());
    state.counters[tag + "key_frames"] = watcher.takeKeyFrames();
    state.counters[tag + "agent_dropped"] = double(w.viewer.agentDropped);
    state.counters[tag + "undecodable"] = double(w.viewer.undecodable);
}

// The first moment from which every picture captured in the following second arrived less
// than `limitMs` late, counted from `fromMicros`; -1 when none.
double settledAfter(const ViewerWindow& w, std::int64_t fromMicros, double limitMs) {
    std::vector<std::pair<std::int64_t, double>> pics;
    for (std::size_t i = 0; i < w.paths.size(); ++i) {
        if (w.paths[i].from >= fromMicros) {
            pics.push_back({w.paths[i].from, w.delaysMs[i]});
        }
    }
    for (std::size_t i = 0; i < pics.size(); ++i) {
        bool calm = true;
        std::size_t j = i;
        for (; j < pics.size() && pics[j].first < pics[i].first + 1'000'000; ++j) {
            calm = calm && pics[j].second < limitMs;
        }
        if (calm && j < pics.size()) {
            return double(pics[i].first - fromMicros) / 1e6;
        }
    }
    return -1;
}

std::optional<std::string> startSession(AgentSession& session, Watcher& watcher) {
    session.setPrepareViewer([&watcher](dev::DevViewer& v) { watcher.install(v); });
    return session.share();
}

dev::RelayOptions farRelay() {
    dev::RelayOptions options;
    options.host = SlowLink::farAddress;
    return options;
}

void BM_SlowLink(benchmark::State& state, Content content, std::int64_t rate) {
    auto& link = slowLink();
    const auto seconds = std::chrono::seconds(envSeconds("OVANE_BENCH_SECONDS", 15));
    for (auto _ : state) {
        link.setRate(rate);
        Animation animation(content);
        Watcher watcher(content);
        AgentSession session(desktop().name(), farRelay(), link.agentLauncher());
        if (auto failure = startSession(session, watcher)) {
            state.SkipWithError(failure->c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the first key frame drains
        watcher.takePsnr();
        watcher.takeKeyFrames();
        const double load0 = loadAverage();
        const auto w = measure(session, seconds);
        state.SetIterationTime(w.wall);
        report(state, w, watcher, "");
        state.counters["stamps_misread"] = watcher.misread();
        state.counters["load_avg"] = (load0 + loadAverage()) / 2;
        session.stop();
    }
    link.setRate(0);
}

// Full motion: 10 s free, 15 s capped at `rate`, 15 s free again. Gives the time until pictures
// arrive less than 400 ms late after the cap comes, and the time until the video's bit rate is
// back to 85% of its free rate after the cap is lifted.
void BM_RateChangesMidway(benchmark::State& state, std::int64_t rate) {
    auto& link = slowLink();
    for (auto _ : state) {
        link.setRate(0);
        Animation animation(Content::noise);
        Watcher watcher(Content::noise);
        AgentSession session(desktop().name(), farRelay(), link.agentLauncher());
        if (auto failure = startSession(session, watcher)) {
            state.SkipWithError(failure->c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        watcher.takePsnr();
        watcher.takeKeyFrames();
        const auto freeFrom = steadyMicros();
        const auto free = measure(session, std::chrono::seconds(7));
        const double freeRate = watcher.bitrate(freeFrom, steadyMicros());
        report(state, free, watcher, "free_");

        const auto capFrom = steadyMicros();
        link.setRate(rate);
        const auto capped = measure(session, std::chrono::seconds(15));
        report(state, capped, watcher, "capped_");
        state.counters["capped_fit_below_400ms_s"] = settledAfter(capped.viewer, capFrom, 400);

        const auto liftFrom = steadyMicros();
        link.setRate(0);
        const auto lifted = measure(session, std::chrono::seconds(15));
        report(state, lifted, watcher, "lifted_");
        double back = -1;
        for (std::int64_t t = liftFrom; t + 500'000 <= steadyMicros(); t += 100'000) {
            if (watcher.bitrate(t, t + 500'000) >= 0.85 * freeRate) {
                back = double(t + 500'000 - liftFrom) / 1e6;
                break;
            }
        }
        state.counters["lifted_back_to_free_rate_s"] = back;
        state.counters["lifted_settled_below_400ms_s"] = settledAfter(lifted.viewer, liftFrom, 400);
        state.counters["load_avg"] = loadAverage();
        state.SetIterationTime(free.wall + capped.wall + lifted.wall);
        session.stop();
    }
    link.setRate(0);
}

#define OVANE_SLOW_LINK(name, content, rate)            \
    BENCHMARK_CAPTURE(BM_SlowLink, name, content, rate) \
        ->Iterations(1)                                 \
        ->UseManualTime()                               \
        ->Unit(benchmark::kSecond)

OVANE_SLOW_LINK(noise_unlimited, Content::noise, 0);
OVANE_SLOW_LINK(noise_8M, Content::noise, 8'000'000);
OVANE_SLOW_LINK(noise_2M, Content::noise, 2'000'000);
OVANE_SLOW_LINK(noise_500k, Content::noise, 500'000);
OVANE_SLOW_LINK(text_unlimited, Content::text, 0);
OVANE_SLOW_LINK(text_8M, Content::text, 8'000'000);
OVANE_SLOW_LINK(text_2M, Content::text, 2'000'000);
OVANE_SLOW_LINK(text_500k, Content::text, 500'000);
OVANE_SLOW_LINK(typing_unlimited, Content::typing, 0);
OVANE_SLOW_LINK(typing_8M, Content::typing, 8'000'000);
OVANE_SLOW_LINK(typing_2M, Content::typing, 2'000'000);
OVANE_SLOW_LINK(typing_500k, Content::typing, 500'000);
BENCHMARK_CAPTURE(BM_RateChangesMidway, noise_500k, 500'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vazodizovo::bench
