// Whole sessions on a real X display: the production runtime (X11 capture, x264, XTest, X11
// clipboard, WebSocket) against the development relay and viewer on loopback; the viewer's
// video is decoded with libavcodec.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <xcb/xcb.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/identity/host_identity.hpp"
#include "core/identity/secret_store.hpp"
#include "core/input/clipboard.hpp"
#include "core/media/capture_error.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/runtime/runtime_factory.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/base64url.hpp"
#include "core/support/uuid.hpp"
#include "tests/support/h264_decoder.hpp"
#include "tests/support/x_painter.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

using Painter = test::XPainter;

std::array<int, 3> yuvOf(std::uint32_t rgb) {
    std::uint32_t px[4] = {rgb | 0xFF000000u, rgb | 0xFF000000u, rgb | 0xFF000000u,
                           rgb | 0xFF000000u};
    std::uint8_t y[4], u[1], v[1];
    libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(px), 8, y, 2, u, 1, v, 1, 2, 2);
    return {y[0], u[0], v[0]};
}

std::array<int, 3> yuvAt(const test::DecodedPicture& p, int x, int y) {
    int cw = (p.width + 1) / 2;
    return {p.y[std::size_t(y) * p.width + x], p.u[std::size_t(y / 2) * cw + x / 2],
            p.v[std::size_t(y / 2) * cw + x / 2]};
}

bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 10) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

// Everything the runtime presented.
class EventLog {
  public:
    void push(const SessionEvent& e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        }
        changed_.notify_all();
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (auto p = std::get_if<T>(&e)) {
                out.push_back(*p);
            }
        }
        return out;
    }
    template <class T>
    std::optional<T> waitFor(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<T> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (auto p = std::get_if<T>(&e)) {
                    found = *p;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};

// The viewer's screen: MEDIA_CONFIG gives the decoder, every VIDEO is decoded.
class ViewerScreen {
  public:
    void onFrame(MsgType type, const Bytes& plain) {
        std::lock_guard lock(mutex_);
        order_.push_back(type);
        if (type == MsgType::mediaConfig) {
            config_ = ProtoJSON::decode<MediaConfigPayload>(plain);
            auto avcc = base64url::decodeStrict(config_->avcc);
            decoder_ = avcc ? std::make_unique<test::H264Decoder>(*avcc) : nullptr;
            ++configs_;
        } else if (type == MsgType::video) {
            auto sample = VideoSample::decode(plain);
            keyframesSent_ += sample.isKeyframe;
            if (!decoder_) {
                ++undecodable_;
            } else if (auto picture = decoder_->decode(sample.data)) {
                ++decoded_;
                keyframesDecoded_ += picture->keyFrame;
                last_ = std::move(*picture);
            } else {
                ++undecodable_;
            }
        }
        changed_.notify_all();
    }
    bool waitForPictures(int n, std::chrono::milliseconds timeout = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return decoded_ >= n; });
    }
    bool waitForKeyframes(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return keyframesDecoded_ >= n; });
    }
    bool waitForConfigs(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return configs_ >= n; });
    }
    std::vector<MsgType> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::optional<MediaConfigPayload> config() const {
        std::lock_guard lock(mutex_);
        return config_;
    }
    std::optional<test::DecodedPicture> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    int undecodable() const {
        std::lock_guard lock(mutex_);
        return undecodable_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MsgType> order_;
    std::optional<MediaConfigPayload> config_;
    std::unique_ptr<test::H264Decoder> decoder_;
    std::optional<test::DecodedPicture> last_;
    int configs_ = 0;
    int decoded_ = 0;
    int keyframesSent_ = 0;
    int keyframesDecoded_ = 0;
    int undecodable_ = 0;
};

class SessionTest : public ::testing::Test {
  public:
    void SetUp() override {
        relay.start();
        // Left half red, right half blue: what the viewer must see.
        paint.fill(0, 0, 320, 480, 0xFF0000);
        paint.fill(320, 0, 320, 480, 0x0000FF);
    }

    void TearDown() override {
        if (viewer) {
            viewer->close();
        }
        if (runtime) {
            runtime->tunnel()->close();
            runtime->waitUntilClosed(10s);
        }
        waitForBackgroundTasks();
    }

    // The production runtime, started: the code is on the screen (or, for an enrolled host, the
    // relay accepted its HELLO) unless `expectSession` is false.
    void agentStarted(std::shared_ptr<HostIdentity> identity = nullptr, bool expectSession = true) {
        RuntimeFactory::Settings settings;
        settings.display = x.display();
        settings.relayURL = relay.agentUrl();
        settings.reconnection = identity ? AgentRuntime::Reconnection::automatic()
                                         : AgentRuntime::Reconnection::never();
        runtime = RuntimeFactory::makeRuntime([log = log](const SessionEvent& e) { log->push(e); },
                                              identity, settings);
        runtime->setOnConsentRequested([this](const std::string& words) {
            std::lock_guard lock(mutex);
            agentWords = words;
        });
        runtime->start();
        if (!expectSession) {
            return;
        }
        if (identity) {
            // An enrolled host shows no code: the viewer finds the session at the relay.
            ASSERT_TRUE(log->waitFor<events::EnrolledHostWaiting>());
            ASSERT_FALSE(relay.issuedCodes().empty());
            code = relay.issuedCodes().back();
            return;
        }
        auto ready = log->waitFor<events::SessionCodeReady>();
        ASSERT_TRUE(ready);
        code = ready->code;
    }

    // Enrolled directly in a memory store; the relay trusts its identity when `pinned`.
    std::shared_ptr<HostIdentity> enrolledIdentity(bool forceAllowed, bool pinned = true,
                                                   std::shared_ptr<SecretStore> store = nullptr) {
        if (!store) {
            store = std::make_shared<InMemorySecretStore>();
        }
        auto identity = std::make_shared<HostIdentity>(store);
        auto record = identity->enrol(Uuid::random().text(), std::string("t-1"),
                                      std::string("Société Exemple"), "Poste de Lou", forceAllowed);
        if (pinned) {
            relay.pinHost(record.hostID, record.pubkey);
        }
        return identity;
    }

    // The viewer joins with the code; both sides show the same four words.
    void viewerJoined(bool forced = false) {
        dev::ViewerOptions options;
        options.relayUrl = relay.agentUrl();
        options.code = code;
        options.host = host;
        options.operatorName = "Camille";
        options.forced = forced;
        options.reason = forced ? "Panne urgente" : "";
        if (viewer) {
            viewer->close();
        }
        screen = std::make_shared<ViewerScreen>();
        viewer = std::make_shared<dev::DevViewer>(options);
        viewer->setOnSecureFrame([screen = screen](MsgType type, std::uint8_t, const Bytes& plain) {
            screen->onFrame(type, plain);
        });
        viewer->start();
        auto words = viewer->waitForWords(10s);
        ASSERT_TRUE(words);
        ASSERT_TRUE(log->waitFor<events::OperatorAnnounced>());
        if (forced) {
            return;
        }
        for (int i = 0; i < 100 && !consentAsked(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lock(mutex);
        ASSERT_TRUE(agentWords);
        EXPECT_EQ(*agentWords, *words);
        viewerWords = *words;
        agentWords.reset();
    }

    bool consentAsked() {
        std::lock_guard lock(mutex);
        return agentWords.has_value();
    }

    void sharing() {
        agentStarted();
        viewerJoined();
        runtime->confirmFingerprint();
        ASSERT_TRUE(screen->waitForPictures(1));
    }

    std::optional<std::pair<int, std::string>> agentClose(std::chrono::milliseconds timeout = 5s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            auto closes = relay.agentCloses();
            if (!closes.empty()) {
                return closes.front();
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    test::Xvfb x{test::Xvfb::Options{640, 480, {}, false}};
    Painter paint{x.display()};
    dev::DevRelay relay{dev::RelayOptions{}};
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<ViewerScreen> screen = std::make_shared<ViewerScreen>();
    std::shared_ptr<AgentRuntime> runtime;
    std::shared_ptr<dev::DevViewer> viewer;
    std::string code;
    std::string host;  // joined by host when `code` is empty
    std::mutex mutex;
    std::optional<std::string> agentWords;
    std::string viewerWords;
};

TEST_F(SessionTest, AnonymousSessionShowsTheScreenOnlyAfterConsent) {
    agentStarted();
    EXPECT_EQ(code.size(), 6u);
    viewerJoined();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(screen->order().empty());  // nothing before the person confirms

    runtime->confirmFingerprint();
    ASSERT_TRUE(screen->waitForPictures(1));
    auto order = screen->order();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], MsgType::mediaConfig);
    EXPECT_EQ(std::count(order.begin(), order.end(), MsgType::mediaConfig), 1);
    auto config = screen->config();
    EXPECT_EQ(config->width, 640);
    EXPECT_EQ(config->height, 480);
    EXPECT_EQ(config->display, 0);

    auto picture = screen->last();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 480);
    EXPECT_TRUE(near(yuvAt(*picture, 100, 60), yuvOf(0xFF0000)));
    EXPECT_TRUE(near(yuvAt(*picture, 540, 420), yuvOf(0x0000FF)));

    // What changes on the screen reaches the viewer.
    paint.fill(0, 0, 320, 480, 0x00FF00);
    bool green = false;
    for (int i = 0; i < 100 && !green; ++i) {
        std::this_thread::sleep_for(50ms);
        auto p = screen->last();
        green = p && near(yuvAt(*p, 100, 60), yuvOf(0x00FF00));
    }
    EXPECT_TRUE(green);
    EXPECT_EQ(screen->undecodable(), 0);
    EXPECT_TRUE(log->waitFor<events::MediaConfigSent>());
    EXPECT_EQ(log->all<events::CaptureStarted>(),
              (std::vector<events::CaptureStarted>{{"Écran externe 1", 640, 480}}));
}

TEST_F(SessionTest, OperatorInputAndKeyFramesAfterConsent) {
    agentStarted();
    viewerJoined();
    // Before consent: ignored and reported.
    PointerEvent move{16384, 16384, {}, PointerEvent::Action::move(), 0, 0};
    viewer->sendSecure(MsgType::pointer, 0, move.encode());
    ASSERT_TRUE(log->waitFor<events::FrameIgnoredBeforeConsent>());
    auto before = paint.pointer();

    runtime->confirmFingerprint();
    ASSERT_TRUE(screen->waitForPictures(1));
    viewer->sendSecure(MsgType::pointer, 0, move.encode());
    std::pair<int, int> at;
    for (int i = 0; i < 100; ++i) {
        at = paint.pointer();
        if (at != before) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NEAR(at.first, 160, 1);
    EXPECT_NEAR(at.second, 120, 1);

    // A key frame on request, even on a still screen.
    std::this_thread::sleep_for(300ms);
    viewer->sendSecure(MsgType::reqKeyframe, 0, {});
    EXPECT_TRUE(screen->waitForKeyframes(2));

    viewer->sendSecure(MsgType::setQuality, 0, ProtoJSON::encode(SetQualityPayload{1000000, 10}));
    auto quality = log->waitFor<events::QualityAdjusted>();
    ASSERT_TRUE(quality);
    EXPECT_EQ(*quality, (events::QualityAdjusted{1000000, 10}));

    // An unknown display is reported and the stream goes on.
    viewer->sendSecure(MsgType::setDisplay, 0, Bytes{5});
    EXPECT_TRUE(log->waitFor<events::UnknownDisplay>());
    paint.fill(0, 0, 64, 64, 0xFFFFFF);
    EXPECT_TRUE(screen->waitForPictures(3));
    EXPECT_EQ(screen->undecodable(), 0);
}

TEST_F(SessionTest, RefusedWordsCloseWith4403AndNothingIsSent) {
    agentStarted();
    viewerJoined();
    runtime->refuseFingerprint();
    ASSERT_TRUE(runtime->waitUntilClosed(10s));
    auto close = agentClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 4403);
    EXPECT_EQ(close->second, "fingerprint_rejected");
    std::this_thread::sleep_for(200ms);
    auto order = screen->order();
    EXPECT_EQ(std::count(order.begin(), order.end(), MsgType::mediaConfig), 0);
    EXPECT_EQ(std::count(order.begin(), order.end(), MsgType::video), 0);
    auto ended = log->waitFor<events::SessionEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(causeAs<SessionEnding>(ended->cause)->kind(),
              SessionEnding::Case::fingerprintRejected);
}

TEST_F(SessionTest, StopWhileSharingClosesWith4002AndRestoresTheMachine) {
    // Something of the person's own is on the clipboard.
    X11ClipboardOptions options;
    options.display = x.display();
    auto other = makeX11Clipboard(options);
    other->writeString("à moi");

    sharing();
    viewer->sendSecure(MsgType::clipboard, 0, toBytes("collé par l'opérateur"));
    viewer->sendSecure(MsgType::key, 0, KeyEvent{true, {}, "ShiftLeft"}.encode());
    std::optional<std::string> pasted;
    for (int i = 0; i < 100 && pasted != "collé par l'opérateur"; ++i) {
        std::this_thread::sleep_for(20ms);
        pasted = other->readString();
    }
    EXPECT_EQ(pasted, std::optional<std::string>("collé par l'opérateur"));
    std::this_thread::sleep_for(100ms);

    runtime->refuseFingerprint();  // the stop button
    ASSERT_TRUE(runtime->waitUntilClosed(10s));
    auto close = agentClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 4002);
    EXPECT_EQ(close->second, "client_closed");
    EXPECT_TRUE(log->all<events::FingerprintRefused>().empty());
    auto restored = log->all<events::MachineRestored>();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], (events::MachineRestored{1, true}));
    EXPECT_EQ(other->readString(), std::optional<std::string>("à moi"));
    auto ended = log->waitFor<events::SessionEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(causeAs<SessionEnding>(ended->cause)->kind(), SessionEnding::Case::closedByClient);
    EXPECT_FALSE(runtime->media()->running());
}

TEST_F(SessionTest, EnrolledHostReconnectsAndAsksForConsentAgain) {
    agentStarted(enrolledIdentity(false));
    viewerJoined();
    auto firstWords = viewerWords;
    runtime->confirmFingerprint();
    ASSERT_TRUE(screen->waitForPictures(1));
    viewer->sendSecure(MsgType::key, 0, KeyEvent{true, {}, "ShiftLeft"}.encode());
    std::this_thread::sleep_for(200ms);

    relay.dropAgents();  // mid-stream, without a close frame
    auto lost = log->waitFor<events::LinkLost>();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->attempt, 1);
    EXPECT_GE(lost->retryIn, 0.5);
    EXPECT_LE(lost->retryIn, 1.0);
    auto restored = log->waitFor<events::MachineRestored>();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->releasedKeys, 1);

    ASSERT_TRUE(log->waitFor<events::LinkRestored>(10s));
    EXPECT_EQ(relay.helloCount(), 2);
    EXPECT_FALSE(runtime->media()->running());  // no media before consent is given again
    ASSERT_GE(relay.issuedCodes().size(), 2u);
    code = relay.issuedCodes().back();
    viewerJoined();
    EXPECT_NE(viewerWords, firstWords);  // new keys, new words
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(screen->order().empty());
    runtime->confirmFingerprint();
    ASSERT_TRUE(screen->waitForPictures(1));
    EXPECT_EQ(screen->order().front(), MsgType::mediaConfig);
    EXPECT_EQ(screen->undecodable(), 0);
}

TEST_F(SessionTest, ForcedSessionFollowsTheEnrolmentRecord) {
    struct Case {
        const char* name;
        bool forceAllowed;
    } cases[] = {{"allowed", true}, {"forbidden", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (runtime) {
            runtime->tunnel()->close();
            runtime->waitUntilClosed(10s);
            waitForBackgroundTasks();
        }
        log = std::make_shared<EventLog>();
        auto before = relay.agentCloses().size();
        agentStarted(enrolledIdentity(c.forceAllowed));
        viewerJoined(true);
        if (c.forceAllowed) {
            ASSERT_TRUE(log->waitFor<events::ForcedSessionStarted>());
            ASSERT_TRUE(screen->waitForPictures(1));  // at once, without consent
        } else {
            auto refused = log->waitFor<events::ForcedSessionRefused>();
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->enrolled);
            ASSERT_TRUE(runtime->waitUntilClosed(10s));
            for (int i = 0; i < 100 && relay.agentCloses().size() == before; ++i) {
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_GT(relay.agentCloses().size(), before);
            EXPECT_EQ(relay.agentCloses().back().first, 4400);
            EXPECT_TRUE(screen->order().empty());
        }
    }
}

TEST_F(SessionTest, RelayRejectsAnEnrolledHostItCannotVerify) {
    enum class Fault { notPinned, anotherIdentityPinned, tamperedStoredKey };
    struct Case {
        const char* name;
        Fault fault;
    } cases[] = {{"not pinned", Fault::notPinned},
                 {"another identity pinned", Fault::anotherIdentityPinned},
                 {"tampered stored key", Fault::tamperedStoredKey}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (runtime) {
            runtime->tunnel()->close();
            runtime->waitUntilClosed(10s);
            waitForBackgroundTasks();
        }
        log = std::make_shared<EventLog>();
        auto hellosBefore = relay.helloCount();
        auto store = std::make_shared<InMemorySecretStore>();
        auto identity = enrolledIdentity(false, c.fault == Fault::tamperedStoredKey, store);
        if (c.fault == Fault::anotherIdentityPinned) {
            auto other = std::make_shared<HostIdentity>(std::make_shared<InMemorySecretStore>());
            auto otherRecord =
                other->enrol(Uuid::random().text(), std::nullopt, std::nullopt, "Autre", false);
            relay.pinHost(identity->state().record()->hostID, otherRecord.pubkey);
        }
        if (c.fault == Fault::tamperedStoredKey) {
            store->write(Bytes(32, 0x5a), HostIdentity::Account::signingKey);
        }
        agentStarted(identity, false);

        auto ended = log->waitFor<events::SessionEnded>(15s);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(causeAs<SessionEnding>(ended->cause));
        EXPECT_EQ(causeAs<SessionEnding>(ended->cause)->kind(),
                  SessionEnding::Case::hostIdentityRejected);
        EXPECT_TRUE(ended->enrolled);
        // Final: no new attempt, and the relay never opened a session for it.
        EXPECT_FALSE(log->waitFor<events::LinkLost>(300ms));
        EXPECT_TRUE(log->all<events::EnrolledHostWaiting>().empty());
        EXPECT_EQ(relay.helloCount(), hellosBefore);
    }
    // The same relay still accepts a host it can verify; its session shows no code, the viewer
    // joins it by host.
    runtime->tunnel()->close();
    runtime->waitUntilClosed(10s);
    waitForBackgroundTasks();
    log = std::make_shared<EventLog>();
    auto identity = enrolledIdentity(false);
    agentStarted(identity);
    EXPECT_TRUE(log->all<events::SessionCodeReady>().empty());
    code.clear();
    host = identity->state().record()->hostID;
    viewerJoined();
    runtime->confirmFingerprint();
    ASSERT_TRUE(screen->waitForPictures(1));
}

TEST(RuntimeFactory, FailsWithoutDisplayOrUsableRelay) {
    // No X server at that name: the capture error, not an abort.
    RuntimeFactory::Settings settings;
    settings.display = ":4095";
    settings.relayURL = "ws://127.0.0.1:9/ws/agent";
    try {
        RuntimeFactory::makeRuntime([](const SessionEvent&) {}, nullptr, settings);
        FAIL() << "a runtime without a display";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Case::noDisplay);
    }

    for (const char* bad : {"", "http://relais/ws/agent", "wss://", "pas une adresse"}) {
        try {
            RuntimeFactory::relayURL(std::string(bad));
            FAIL() << bad;
        } catch (const RelayAddressError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("adresse de relais inexploitable : ", 0), 0u)
                << e.what();
        }
    }
    EXPECT_EQ(RuntimeFactory::relayURL(std::nullopt), RuntimeFactory::builtInRelayURL);
    EXPECT_EQ(RuntimeFactory::relayURL(std::string("ws://127.0.0.1:8080/ws/agent")),
              "ws://127.0.0.1:8080/ws/agent");

    ::setenv(RuntimeFactory::relayVariable, "wss://relais.test/ws/agent", 1);
    EXPECT_EQ(RuntimeFactory::relayURLFromEnvironment(), "wss://relais.test/ws/agent");
    ::unsetenv(RuntimeFactory::relayVariable);
    EXPECT_EQ(RuntimeFactory::relayURLFromEnvironment(), RuntimeFactory::builtInRelayURL);
}

}  // namespace
}  // namespace vazodizovo
