// The whole session on a GNOME Wayland desktop: the agent program with its terminal front end,
// in a headless compositor's session (so it chooses the GNOME backend by itself), the
// development relay, and the development viewer decoding the shared screen and sending input.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "core/protocol/binary_payloads.hpp"
#include "tests/support/headless_compositor.hpp"
#include "tests/support/pty_spawn.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// The program on a pseudo-terminal, read as a person would.
class Terminal {
  public:
    explicit Terminal(const std::string& relay) {
        pid_ = test::spawnOnPty(std::string(OVANE_BINARY_DIR) + "/app/ovane-vozada", {"--terminal"},
                                {"OVANE_VAVIRI_RELAY=" + relay}, master_);
    }
    ~Terminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }
    void type(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
    }
    std::optional<std::smatch> waitFor(const std::regex& pattern,
                                       std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch match;
            if (std::regex_search(output_.cbegin() + std::ptrdiff_t(from_), output_.cend(), match,
                                  pattern)) {
                from_ = std::size_t(match.suffix().first - output_.cbegin());
                return match;
            }
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0) {
                char buffer[4096];
                auto n = read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    output_.append(buffer, std::size_t(n));
                }
            }
        }
        return std::nullopt;
    }
    std::optional<int> waitForExit(std::chrono::seconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            waitFor(std::regex("$^"), 0s);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string output_;
    std::size_t from_ = 0;
};

// The decoded picture's colour at a point, by its planes (BT.601).
std::array<int, 3> yuvAt(const dev::DecodedPicture& p, int x, int y) {
    const int cw = (p.width + 1) / 2;
    return {p.y[std::size_t(y) * p.width + x], p.u[std::size_t(y / 2) * cw + x / 2],
            p.v[std::size_t(y / 2) * cw + x / 2]};
}

TEST(WaylandTerminalSession, ATechnicianSeesTheDesktopAndDrivesIt) {
    test::HeadlessCompositor compositor;
    dev::DevRelay relay({});
    relay.start();
    Terminal program(relay.agentUrl());

    ASSERT_TRUE(program.waitFor(std::regex("C'est autorisé. Votre écran ne sera partagé")))
        << program.output();
    auto request = program.waitFor(std::regex("(\\d) — Demander un code de séance"));
    ASSERT_TRUE(request) << program.output();
    program.type(request->str(1));
    auto code = program.waitFor(std::regex("Lisez ce code à votre interlocuteur\r?\n(\\d{6})"));
    ASSERT_TRUE(code) << program.output();

    dev::ViewerOptions options;
    options.relayUrl = relay.agentUrl();
    options.code = code->str(1);
    auto viewer = std::make_shared<dev::DevViewer>(options);
    viewer->start();
    ASSERT_TRUE(viewer->waitForWords(20s));
    ASSERT_TRUE(program.waitFor(std::regex("1 — Ce sont bien ces quatre mots")))
        << program.output();
    program.type("1");
    ASSERT_TRUE(program.waitFor(std::regex("Votre écran est partagé"))) << program.output();

    // The session is shared: the client comes up (the remote-desktop session gave the
    // compositor its keyboard and pointer), and the technician sees its colours.
    test::WaylandTestClient client(compositor);
    ASSERT_NE(client.waitFor("ready"), "");
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        std::this_thread::sleep_for(100ms);
        auto picture = viewer->lastPicture();
        if (picture && picture->width > 0) {
            const int w = picture->width, h = picture->height;
            auto tl = yuvAt(*picture, w / 4, h / 4), br = yuvAt(*picture, 3 * w / 4, 3 * h / 4);
            seen = tl[2] > 200 && br[0] > 200;  // red top-left, white bottom-right
        }
    }
    ASSERT_TRUE(seen) << "the technician sees the client";
    if (const char* dir = std::getenv("OVANE_TEST_PICTURES")) {
        viewer->saveLastPicture(std::string(dir) + "/wayland-session.png");
    }

    // The technician's pointer lands where the technician points.
    PointerEvent move;
    move.x = 32768;  // the middle of the shared display (1280x800)
    move.y = 16384;  // a quarter down
    move.action = PointerEvent::Action::move();
    viewer->pointer(move);
    EXPECT_EQ(client.waitFor("motion 640 200"), "motion 640 200");
    viewer->key(KeyEvent{true, {}, "KeyA"});
    EXPECT_EQ(client.waitFor("key"), "key 30 1");
    viewer->key(KeyEvent{false, {}, "KeyA"});
    EXPECT_EQ(client.waitFor("key"), "key 30 0");

    program.type("0");
    EXPECT_TRUE(program.waitFor(std::regex("Séance terminée|séance est terminée|terminée")))
        << program.output();
    viewer->close();
}

}  // namespace
}  // namespace vazodizovo
