// The ovane-vozada program in its terminal front end, driven through a pseudo-terminal as a
// person would, against the development relay and viewer on loopback and a private X server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/fingerprint_words.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/input/clipboard_x11.hpp"
#include "core/input/pointer_mapping.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/support/base64url.hpp"
#include "core/support/platform_words.hpp"
#include "tests/support/h264_decoder.hpp"
#include "tests/support/pty_spawn.hpp"
#include "tests/support/x_event_recorder.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// The program on the slave side of a pseudo-terminal.
class TerminalProgram {
  public:
    // `overrides` ("NAME=value") replace or add to this process's environment.
    TerminalProgram(const std::string& display, const std::string& relay,
                    const std::vector<std::string>& overrides = {}) {
        const std::string program = std::string(OVANE_BINARY_DIR) + "/app/ovane-vozada";
        std::vector<std::string> environment = {"DISPLAY=" + display,
                                                "OVANE_VAVIRI_RELAY=" + relay};
        environment.insert(environment.end(), overrides.begin(), overrides.end());
        pid_ = test::spawnOnPty(program, {"--terminal"}, environment, master_);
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
        } else if (type == MsgType::hostIdentity) {
            announced_ = ProtoJSON::decode<HostIdentityAnnouncement>(plain);
            changed_.notify_all();
        }
    }
    // The identity an enrolling agent announced to the console.
    std::optional<HostIdentityAnnouncement> waitForAnnouncement(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return announced_.has_value(); });
        return announced_;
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
    std::optional<HostIdentityAnnouncement> announced_;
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
    std::unique_ptr<dev::DevRelay> relay;
    std::shared_ptr<dev::DevViewer> viewer;
    std::shared_ptr<DecodedPictures> pictures = std::make_shared<DecodedPictures>();
    std::unique_ptr<TerminalProgram> program;
    std::shared_ptr<ClipboardAccess> personsClipboard;

    void SetUp() override {
        relay = std::make_unique<dev::DevRelay>(relayOptions());
        relay->start();
        ClipboardOptions options;
        options.display = x.display();
        personsClipboard = makeX11Clipboard(options);
        personsClipboard->writeString("à moi");
        program =
            std::make_unique<TerminalProgram>(x.display(), relay->agentUrl(), programEnvironment());
    }
    virtual dev::RelayOptions relayOptions() { return {}; }
    virtual std::vector<std::string> programEnvironment() { return {}; }

    // The technician joins by code, or an enrolled host by its identifier.
    void join(dev::ViewerOptions options) {
        options.relayUrl = relay->agentUrl();
        viewer = std::make_shared<dev::DevViewer>(options);
        viewer->setOnSecureFrame(
            [pictures = pictures](MsgType type, std::uint8_t, const Bytes& plain) {
                pictures->onFrame(type, plain);
            });
        viewer->start();
    }
    // The number the program gives the choice `label`.
    std::string choiceFor(const std::string& label) {
        auto choice = program->waitFor(std::regex("(\\d) — " + label));
        EXPECT_TRUE(choice) << label << "\n" << program->output();
        return choice ? choice->str(1) : "?";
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
        options.code = code->str(1);
        join(options);
        auto words = viewer->waitForWords(20s);
        ASSERT_TRUE(words);

        auto shown = program->waitFor(std::regex("Les quatre mots de cette séance\r?\n([^\r\n]+)"));
        ASSERT_TRUE(shown) << program->output();
        // The technician's four words, as the viewer computed them, on one line.
        EXPECT_EQ(shown->str(1), *words);
        EXPECT_EQ(FingerprintWords::split(shown->str(1)).size(), 4u);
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

// The program says how it is used, and does nothing else.
TEST(TerminalProgramHelp, HelpPrintsTheUsage) {
    int master = -1;
    const std::string program = std::string(OVANE_BINARY_DIR) + "/app/ovane-vozada";
    const pid_t pid = test::spawnOnPty(program, {"--help"}, {"DISPLAY="}, master);
    ASSERT_GT(pid, 0);
    std::string output;
    char buffer[4096];
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 20000) <= 0) {
            break;
        }
        const auto n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.rfind("Utilisation : " + program + " [--terminal] [--help]", 0), 0u) << output;
    EXPECT_NE(output.find("--terminal"), std::string::npos);
    EXPECT_EQ(output.find("OVANE Vozada\r\nVaviriance"), std::string::npos) << "no screen";
}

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

// The support lines of the last screen that shows them.
std::vector<std::string> lastSupportLines(const std::string& output) {
    const std::string title = "Détails pour le support :";
    const auto at = output.rfind(title);
    std::vector<std::string> lines;
    if (at == std::string::npos) {
        return lines;
    }
    std::istringstream rest(output.substr(at + title.size()));
    std::string line;
    std::getline(rest, line);  // the end of the title's line
    while (std::getline(rest, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("  ", 0) != 0) {
            break;
        }
        lines.push_back(line.substr(2));
    }
    return lines;
}

// Ctrl-C stops whatever the terminal started, the relay too: a signal while sharing is the
// person's stop, whatever the relay's going away looks like to the agent meanwhile.
TEST_F(TerminalSessionTest, InterruptWhileSharingIsThePersonsStop) {
    shareTheScreen();
    holdAKeyAndPaste();
    program->signal(SIGINT);
    // The relay goes as soon as the agent has begun to act on the signal (it gives the clipboard
    // back first; a selection dies with its owner, so it may then read as nothing): its loss must
    // not become the ending.
    for (int i = 0; i < 250 && personsClipboard->readString() ==
                                   std::optional<std::string>("collé par l'opérateur");
         ++i) {
        std::this_thread::sleep_for(5ms);
    }
    relay->dropAgents();
    EXPECT_EQ(program->waitForExit(), 130) << program->output();
    const std::string& out = program->output();
    const auto stopped = out.rfind("La séance a été arrêtée depuis votre poste.");
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_EQ(out.find("La connexion à Internet a été perdue"), std::string::npos) << out;
    const auto restored = out.find(
        "Votre poste a été remis comme il était : une touche restée enfoncée a été "
        "relâchée",
        stopped);
    EXPECT_NE(restored, std::string::npos) << out;
    // The program leaves: no choice is offered that nobody could type.
    EXPECT_EQ(out.find("Nouvelle séance", stopped), std::string::npos) << out;
    EXPECT_EQ(out.find("0 — ", stopped), std::string::npos) << out;
    auto support = lastSupportLines(out);
    ASSERT_FALSE(support.empty()) << out;
    EXPECT_EQ(support.front(), "session close par le poste client (4002 client_closed)") << out;
    EXPECT_EQ(std::count(support.begin(), support.end(), support.front()), 1) << out;
    for (const char* other : {"lien réseau perdu", "fermeture propre"}) {
        EXPECT_EQ(std::count(support.begin(), support.end(), std::string(other)), 0)
            << other << "\n"
            << out;
    }
}

// A password prompt holds the keyboard: the technician's keys are refused and reported once,
// his pointer still moves, and the person is told to type it herself.
TEST_F(TerminalSessionTest, KeysAreRefusedWhileAPromptHoldsTheKeyboard) {
    shareTheScreen();
    test::XEventRecorder prompt(x.display());
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&free)> grab(
        xcb_grab_keyboard_reply(
            prompt.connection(),
            xcb_grab_keyboard(prompt.connection(), 0, prompt.window(), XCB_CURRENT_TIME,
                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr),
        &free);
    ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
    EXPECT_TRUE(program->waitFor(std::regex("Une fenêtre vous demande un mot de passe")))
        << program->output();

    for (int i = 0; i < 3; ++i) {
        viewer->key(KeyEvent{true, {}, "KeyA"});
        viewer->key(KeyEvent{false, {}, "KeyA"});
    }
    // The pointer goes on: a move after the keys reaches the screen (and marks their end).
    viewer->pointer(PointerEvent{49152, 49152, {}, PointerEvent::Action::move(), 0, 0});
    const auto target = PointerGeometry{320, 240, 0, 0}.global(49152, 49152);
    std::vector<test::RecordedEvent> events;
    ASSERT_NO_THROW(events = prompt.untilMotionAt(int(target.x), int(target.y)));
    for (const auto& e : events) {
        EXPECT_NE(e.type, XCB_KEY_PRESS) << "a key reached the prompt";
    }
    xcb_ungrab_keyboard(prompt.connection(), XCB_CURRENT_TIME);
    prompt.sync();

    program->type("0");
    ASSERT_TRUE(program->waitFor(std::regex("La séance a été arrêtée depuis votre poste")))
        << program->output();
    // Reported once for the six refused key messages.
    ASSERT_TRUE(program->waitFor(std::regex("Détails pour le support :")));
    program->type("0");
    EXPECT_EQ(program->waitForExit(), 0);
    auto support = lastSupportLines(program->output());
    EXPECT_EQ(std::count_if(support.begin(), support.end(),
                            [](const std::string& line) {
                                return line.rfind("saisie sécurisée active", 0) == 0;
                            }),
              1)
        << program->output();
}

// A machine of its own: no Secret Service, so the identity goes to the file keychain under a
// private data directory (nothing reaches the other tests' keyring); the relay keeps its pins in
// a file there too.
class TerminalEnrolmentTest : public TerminalSessionTest {
  protected:
    void SetUp() override {
        home = std::filesystem::temp_directory_path() /
               ("ovane-terminal-enrolment-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(home / "data");
        TerminalSessionTest::SetUp();
    }
    void TearDown() override {
        program.reset();
        std::filesystem::remove_all(home);
    }
    dev::RelayOptions relayOptions() override {
        dev::RelayOptions options;
        options.pinsFile = home / "pins.jsonl";
        return options;
    }
    std::vector<std::string> programEnvironment() override {
        return {"XDG_DATA_HOME=" + (home / "data").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
    }

    std::filesystem::path home;
};

TEST_F(TerminalEnrolmentTest, EnrolledThenRecognisedWithoutACodeByARelayStartedAgain) {
    constexpr const char* kEnrolmentCode = "731904";
    ASSERT_TRUE(program->waitFor(std::regex("C'est autorisé. Votre écran ne sera partagé")))
        << program->output();
    program->type(choiceFor(PlatformWords::adapt("Rattacher ce Mac")));
    ASSERT_TRUE(program->waitFor(std::regex("Code de rattachement à six chiffres \\(000000\\) :")));
    program->type(kEnrolmentCode);
    ASSERT_TRUE(program->waitFor(std::regex("tel qu'il apparaîtra chez votre entreprise \\[" +
                                            PlatformWords::adapt("Mon Mac") + "\\] :")));
    program->type("Poste de test");
    ASSERT_TRUE(program->waitFor(std::regex("2 — Non")));
    program->type("2");
    ASSERT_TRUE(
        program->waitFor(std::regex("Code accepté. Votre interlocuteur va le saisir de son côté.")))
        << program->output();

    // The technician joins the ceremony with the enrolment code; both show the same words.
    dev::ViewerOptions byCode;
    byCode.code = kEnrolmentCode;
    join(byCode);
    auto words = viewer->waitForWords(20s);
    ASSERT_TRUE(words);
    ASSERT_TRUE(
        program->waitFor(std::regex("Votre interlocuteur s'annonce sous le nom : Technicien")));
    auto shown = program->waitFor(std::regex("Les quatre mots de cette séance\r?\n([^\r\n]+)"));
    ASSERT_TRUE(shown) << program->output();
    EXPECT_EQ(shown->str(1), *words);
    EXPECT_EQ(FingerprintWords::split(shown->str(1)).size(), 4u);
    program->type(choiceFor(PlatformWords::adapt(
        "Ce sont bien ces quatre mots — Rattacher ce Mac à cette entreprise")));
    ASSERT_TRUE(program->waitFor(std::regex("Il apparaîtra sous le nom « Poste de test »\\.")))
        << program->output();
    ASSERT_TRUE(program->waitFor(std::regex("Votre accord sera demandé avant chaque séance\\.")));

    // The console learnt the new identity, and the relay pinned it.
    auto announced = pictures->waitForAnnouncement(20s);
    ASSERT_TRUE(announced);
    auto pin = relay->enrolment().pinned(announced->hostID);
    ASSERT_TRUE(pin);
    EXPECT_EQ(base64url::encode(pin->identity), announced->identity);
    EXPECT_EQ(pin->name, "Poste de test");
    viewer->close();

    program->type(choiceFor("Terminer"));
    ASSERT_TRUE(program->waitFor(std::regex("Sous le nom : Poste de test"))) << program->output();

    // A relay started again on the same address knows the host from its pins file alone.
    const auto port = relay->port();
    relay->stop();
    dev::RelayOptions again = relayOptions();
    again.port = port;
    relay = std::make_unique<dev::DevRelay>(again);
    relay->start();

    const auto secondSession = program->output().size();
    program->type(choiceFor("Demander un code de séance"));
    auto ready = program->waitFor(
        std::regex(PlatformWords::adapt("Ce Mac est prêt") + "\r?\nVous n'avez rien à faire\\."));
    ASSERT_TRUE(ready) << program->output();
    EXPECT_EQ(program->output().find("Lisez ce code à votre interlocuteur"), std::string::npos);
    dev::ViewerOptions byHost;
    byHost.host = announced->hostID;
    join(byHost);
    ASSERT_TRUE(viewer->waitForWords(20s));
    auto consent =
        program->waitFor(std::regex("Votre accord est demandé\r?\nVotre ordinateur est rattaché à "
                                    "Entreprise de démonstration\\."));
    ASSERT_TRUE(consent) << program->output();
    program->type(choiceFor("J'accepte de partager mon écran"));
    ASSERT_TRUE(program->waitFor(std::regex("Votre écran est partagé")));
    ASSERT_TRUE(pictures->waitFor(1, 20s)) << "the technician decodes the shared screen";
    // The consent gate of a recognised host never showed the words.
    EXPECT_EQ(program->output().find(*words, secondSession), std::string::npos);

    program->type("0");
    ASSERT_TRUE(program->waitFor(std::regex("La séance est terminée")));
    program->type("0");
    EXPECT_EQ(program->waitForExit(), 0);
}

}  // namespace
}  // namespace vazodizovo
