#pragma once
// A private 1920x1080 Xvfb for a whole benchmark run, and a child process that animates it:
// a busy desktop scrolled at 30 Hz (full motion), or, for long runs, content that keeps
// changing its nature (scrolling, still spells, typing-sized updates, whole-screen switches).
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vazodizovo::bench {

class XDesktop {
  public:
    static constexpr int W = 1920, H = 1080;
    enum class Motion { scroll, varied, typing };

    XDesktop() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        server_ = fork();
        if (server_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp",
                   "-screen", "0", "1920x1080x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = ":" + number;
    }
    ~XDesktop() {
        stopAnimation();
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    const std::string& name() const { return name_; }

    // CPU time the X server has used so far, in seconds.
    double serverCpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(server_) + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command name (which may hold spaces): utime and stime are the 12th
        // and 13th of them.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && rest >> field; ++i) {
            if (i >= 12) {
                ticks += std::stod(field);
            }
        }
        return ticks / double(sysconf(_SC_CLK_TCK));
    }

    void startAnimation(Motion motion = Motion::scroll) {
        stopAnimation();
        animator_ = fork();
        if (animator_ == 0) {
            animate(name_, motion);
            _exit(0);
        }
    }
    void stopAnimation() {
        if (animator_ > 0) {
            kill(animator_, SIGTERM);
            waitpid(animator_, nullptr, 0);
            animator_ = -1;
        }
    }

  private:
    using Clock = std::chrono::steady_clock;

    // A busy desktop twice the screen's width; scroll: 8 pixels per frame at 30 Hz. Typing:
    // small "typed" rectangles, one per frame. Varied: a 40-second cycle of 10 s scrolling,
    // 10 s still, 10 s of typing, 10 s of whole-screen switches between two pictures twice a
    // second.
    static void animate(const std::string& display, Motion motion) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_pixmap_t pix = xcb_generate_id(c);
        xcb_create_pixmap(c, s->root_depth, pix, s->root, 2 * W, H);
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pix, 0, nullptr);
        std::mt19937 rng(7);
        std::uint32_t bg = 0xE8E8E8;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &bg);
        xcb_rectangle_t all{0, 0, 2 * W, H};
        xcb_poly_fill_rectangle(c, pix, gc, 1, &all);
        // Windows, bars and "text" lines.
        for (int i = 0; i < 4000; ++i) {
            std::uint32_t colour = rng() & 0xFFFFFF;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            int big = i < 300;
            xcb_rectangle_t r{std::int16_t(rng() % (2 * W)), std::int16_t(rng() % H),
                              std::uint16_t(big ? 80 + rng() % 400 : 4 + rng() % 60),
                              std::uint16_t(big ? 40 + rng() % 300 : 2 + rng() % 10)};
            xcb_poly_fill_rectangle(c, pix, gc, 1, &r);
        }
        xcb_flush(c);
        auto next = Clock::now();
        for (int frame = 0;; ++frame) {
            int phase = motion == Motion::scroll   ? 0
                        : motion == Motion::typing ? 2
                                                   : (frame / 300) % 4;
            if (phase == 0) {
                int offset = (frame * 8) % W;
                xcb_copy_area(c, pix, s->root, gc, std::int16_t(offset), 0, 0, 0, W, H);
            } else if (phase == 2) {
                // A line of text being typed: a few small glyph-sized boxes per frame.
                std::uint32_t colour = rng() & 0x3F3F3F;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                int line = (frame / 60) % 40;
                xcb_rectangle_t r{std::int16_t(100 + (frame % 60) * 14),
                                  std::int16_t(100 + line * 22), 10, 16};
                xcb_poly_fill_rectangle(c, s->root, gc, 1, &r);
            } else if (phase == 3 && frame % 15 == 0) {
                int offset = (frame / 15) % 2 == 0 ? 0 : W;
                xcb_copy_area(c, pix, s->root, gc, std::int16_t(offset), 0, 0, 0, W, H);
            }
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            if (xcb_connection_has_error(c)) {
                return;
            }
            next += std::chrono::microseconds(33'333);
            std::this_thread::sleep_until(next);
        }
    }

    pid_t server_ = -1;
    pid_t animator_ = -1;
    std::string name_;
};

}  // namespace vazodizovo::bench
