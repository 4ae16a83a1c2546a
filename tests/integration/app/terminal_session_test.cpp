// The ovane-vozada program in its terminal front end, driven through a pseudo-terminal as a
// person would, against the development relay and viewer on loopback and a private X server.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/input/clipboard.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/support/base64url.hpp"
#include "tests/support/h264_decoder.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// The program on the slave side of a pseudo-terminal.
class TerminalProgram {
  public:
    TerminalProgram(const std::string& display, const std::string& relay) {
        // Everything the child needs is made before fork: other threads of this process may
        // hold the allocator's locks.
        const std::string program = std::string(OVANE_BINARY_DIR) + "/app/ovane-vozada";
        std::vector<std::string> environment = {"DISPLAY=" + display,
                                                "OVANE_VAVIRI_RELAY=" + relay};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("OVANE_VAVIRI_RELAY=", 0) != 0) {
                environment.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string terminalFlag = "--terminal";
        char* argv[] = {const_cast<char*>(program.c_str()), terminalFlag.data(), nullptr};
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
    }
    ~TerminalProgram() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    void type(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void signal(int number) { kill(pid_, number); }

    // Everything printed from `from` on, once `pattern` appears in it.
    std::optional<std::smatch> waitFor(const std::regex& pattern,
                                       std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::smatch match;
            if (std::regex_search(output_.cbegin() + static_cast<std::ptrdiff_t>(from_),
                                  output_.cend(), match, pattern)) {
                from_ = static_cast<std::size_t>(match.suffix().first - output_.cbegin());
                return match;
            }
            if (std::chrono::steady_clock::now() > deadline || !readSome(100ms)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return std::nullopt;
                }
            }
        }
    }

    std::optional<int> waitForExit(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            readSome(50ms);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
        }
        return std::nullopt;
    }

    const std::string& output() const { return output_; }

  private:
    bool readSome(std::chrono::milliseconds wait) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const auto n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    std::size_t from_ = 0;
    std::optional<int> status_;
};

// What the technician sees: MEDIA_CONFIG gives the decoder, each VIDEO is decoded (a still
// screen sends one picture: nothing changes, nothing is encoded).
class DecodedPictures {
  public:
    void onFrame(MsgType type, const Bytes& plain) {
        std::lock_guard lock(mutex_);
        if (type == MsgType::mediaConfig) {
            auto avcc = base64url::decodeStrict(ProtoJSON::decode<MediaConfigPayload>(plain).avcc);
            decoder_ = avcc ? std::make_unique<test::H264Decoder>(*avcc) : nullptr;
        } else if (type == MsgType::video && decoder_) {
            if (decoder_->decode(VideoSample::decode(plain).data)) {
                ++decoded_;
                changed_.notify_all();
            }
        }
    }
    bool waitFor(int pictures, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return decoded_ >= pictures; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<test::H264Decoder> decoder_;
    int decoded_ = 0;
};

class TerminalSessionTest : public ::testing::Test {
  protected:
    static test::Xvfb::Options smallScreen() {
        test::Xvfb::Options options;
        options.width = 320;
        options.height = 240;
        return options;
    }
    test::Xvfb x{smallScreen()};
    dev::DevRelay relay{dev::RelayOptions{}};
    std::shared_ptr<dev::DevViewer> viewer;
    std::shared_ptr<DecodedPictures> pictures = std::make_shared<DecodedPictures>();
    std::unique_ptr<TerminalProgram> program;
    std::shared_ptr<ClipboardAccess> personsClipboard;

    void SetUp() override {
        relay.start();
        X11ClipboardOptions options;
        options.display = x.display();
        personsClipboard = makeX11Clipboard(options);
        personsClipboard->writeString("à moi");
        program = std::make_unique<TerminalProgram>(x.display(), relay.agentUrl());
    }

    // Asks for a code, lets the viewer join with it, compares the words, answers 1.
    void shareTheScreen() {
        // The welcome screen once the capture probe answered.
        ASSERT_TRUE(program->waitFor(std::regex("C'est autorisé. Votre écran ne sera partagé")))
            << program->output();
        auto request = program->waitFor(std::regex("(\\d) — Demander un code de séance"));
        ASSERT_TRUE(request) << program->output();
        program->type(request->str(1));
        auto code =
            program->waitFor(std::regex("Lisez ce code à votre interlocuteur\r?\n(\\d{6})"));
        ASSERT_TRUE(code) << program->output();

        dev::ViewerOptions options;
        options.relayUrl = relay.agentUrl();
        options.code = code->str(1);
        viewer = std::make_shared<dev::DevViewer>(options);
        viewer->setOnSecureFrame(
            [pictures = pictures](MsgType type, std::uint8_t, const Bytes& plain) {
                pictures->onFrame(type, plain);
            });
        viewer->start();
        auto words = viewer->waitForWords(20s);
        ASSERT_TRUE(words);

        auto shown = program->waitFor(std::regex("Les quatre mots de cette séance\r?\n([^\r\n]+)"));
        ASSERT_TRUE(shown) << program->output();
        std::string joined;
        for (char c : *words) {
            joined += c == ' ' ? std::string(" · ") : std::string(1, c);
        }
        EXPECT_EQ(shown->str(1), joined);
        ASSERT_TRUE(program->waitFor(std::regex("1 — Ce sont bien ces quatre mots")));
        program->type("1");
        ASSERT_TRUE(program->waitFor(std::regex("Votre écran est partagé")));
        ASSERT_TRUE(pictures->waitFor(1, 20s)) << "the technician decodes the shared screen";
    }

    void holdAKeyAndPaste() {
        viewer->sendSecure(MsgType::clipboard, 0, toBytes("collé par l'opérateur"));
        viewer->sendSecure(MsgType::key, 0, KeyEvent{true, {}, "ShiftLeft"}.encode());
        std::optional<std::string> pasted;
        for (int i = 0; i < 200 && pasted != "collé par l'opérateur"; ++i) {
            std::this_thread::sleep_for(20ms);
            pasted = personsClipboard->readString();
        }
        EXPECT_EQ(pasted, std::optional<std::string>("collé par l'opérateur"));
        std::this_thread::sleep_for(200ms);
    }
};

TEST_F(TerminalSessionTest, StopWhileSharingEndsWithTheRestorationLine) {
    shareTheScreen();
    holdAKeyAndPaste();
    program->type("0");
    auto restored = program->waitFor(
        std::regex("Votre poste a été remis comme il était : une touche restée enfoncée a été "
                   "relâchée, votre presse-papiers vous a été rendu\\."));
    EXPECT_TRUE(restored) << program->output();
    EXPECT_EQ(personsClipboard->readString(), std::optional<std::string>("à moi"));
    program->type("0");  // closes the program from the ended screen
    EXPECT_EQ(program->waitForExit(), 0);
}

TEST_F(TerminalSessionTest, TerminationSignalRestoresThenExitsWith143) {
    shareTheScreen();
    holdAKeyAndPaste();
    program->signal(SIGTERM);
    // Restored before leaving (once the program is gone, so is any selection it held: Xvfb has
    // no clipboard manager to hand it to).
    EXPECT_TRUE(program->waitFor(std::regex(
        "Votre poste a été remis comme il était : une touche restée enfoncée a été relâchée, "
        "votre presse-papiers vous a été rendu\\.")))
        << program->output();
    EXPECT_EQ(program->waitForExit(), 143) << program->output();
}

}  // namespace
}  // namespace vazodizovo
