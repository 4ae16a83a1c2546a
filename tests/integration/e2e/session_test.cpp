// Whole sessions on a real X display: the production runtime (X11 capture, x264, XTest, X11
// clipboard, WebSocket) against the development relay and viewer on loopback; the viewer decodes
// the video itself (libavcodec) and sends the technician's input.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "core/crypto/random.hpp"
#include "core/identity/host_identity.hpp"
#include "core/identity/secret_store.hpp"
#include "core/input/clipboard_x11.hpp"
#include "core/input/pointer_mapping.hpp"
#include "core/media/capture_error.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/runtime/runtime_factory.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"
#include "tests/support/x_event_recorder.hpp"
#include "tests/support/x_painter.hpp"
#include "tests/support/xvfb.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"
#include "tools/dev-viewer/png_file.hpp"
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

using Painter = test::XPainter;
using Picture = dev::DecodedPicture;

std::array<int, 3> yuvOf(std::uint32_t rgb) {
    std::uint32_t px[4] = {rgb | 0xFF000000u, rgb | 0xFF000000u, rgb | 0xFF000000u,
                           rgb | 0xFF000000u};
    std::uint8_t y[4], u[1], v[1];
    libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(px), 8, y, 2, u, 1, v, 1, 2, 2);
    return {y[0], u[0], v[0]};
}

std::array<int, 3> yuvAt(const Picture& p, int x, int y) {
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
        auto found = waitForCount<T>(1, timeout);
        return found.empty() ? std::nullopt : std::optional<T>(found.front());
    }
    // The first `n` events of that type, or fewer when the time ran out.
    template <class T>
    std::vector<T> waitForCount(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::vector<T> found;
        changed_.wait_for(lock, timeout, [&] {
            found.clear();
            for (const auto& e : events_) {
                if (auto p = std::get_if<T>(&e); p && found.size() < n) {
                    found.push_back(*p);
                }
            }
            return found.size() >= n;
        });
        return found;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};

// The order of the sealed messages the viewer received.
class MessageOrder {
  public:
    void push(MsgType type) {
        std::lock_guard lock(mutex_);
        types_.push_back(type);
    }
    std::vector<MsgType> types() const {
        std::lock_guard lock(mutex_);
        return types_;
    }
    // Only what shows the screen.
    std::vector<MsgType> media() const {
        auto all = types();
        std::erase_if(all,
                      [](MsgType t) { return t != MsgType::mediaConfig && t != MsgType::video; });
        return all;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<MsgType> types_;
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
        closeRuntime();
    }

    // Ends the running session, if any, and lets its restoring finish: between the cases of a
    // table, and at the end.
    void closeRuntime() {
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
        auto record = identity->enrol(randomUuid().text(), std::string("t-1"),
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
        order = std::make_shared<MessageOrder>();
        viewer = std::make_shared<dev::DevViewer>(options);
        viewer->setOnSecureFrame(
            [order = order](MsgType type, std::uint8_t, const Bytes&) { order->push(type); });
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
        ASSERT_TRUE(viewer->waitForPictures(1, 15s));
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

    // Until the viewer's last picture satisfies `ok`.
    std::shared_ptr<const Picture> pictureWhere(const std::function<bool(const Picture&)>& ok,
                                                std::chrono::milliseconds timeout = 10s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto p = viewer->lastPicture();
            if (p && ok(*p)) {
                return p;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return nullptr;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    test::Xvfb x{test::Xvfb::Options{640, 480, {}, false}};
    Painter paint{x.display()};
    dev::DevRelay relay{dev::RelayOptions{}};
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<MessageOrder> order = std::make_shared<MessageOrder>();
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
    EXPECT_TRUE(order->types().empty());  // nothing before the person confirms

    runtime->confirmFingerprint();
    ASSERT_TRUE(viewer->waitForPictures(1, 15s));
    auto media = order->media();
    ASSERT_GE(media.size(), 2u);
    EXPECT_EQ(media[0], MsgType::mediaConfig);
    EXPECT_EQ(std::count(media.begin(), media.end(), MsgType::mediaConfig), 1);
    auto config = viewer->stats().mediaConfig;
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 640);
    EXPECT_EQ(config->height, 480);
    EXPECT_EQ(config->display, 0);

    auto picture = viewer->lastPicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    EXPECT_EQ(picture->height, 480);
    EXPECT_TRUE(picture->keyFrame);
    EXPECT_TRUE(near(yuvAt(*picture, 100, 60), yuvOf(0xFF0000)));
    EXPECT_TRUE(near(yuvAt(*picture, 540, 420), yuvOf(0x0000FF)));

    // What changes on the screen reaches the viewer.
    paint.fill(0, 0, 320, 480, 0x00FF00);
    EXPECT_TRUE(
        pictureWhere([](const Picture& p) { return near(yuvAt(p, 100, 60), yuvOf(0x00FF00)); }));
    auto stats = viewer->stats();
    EXPECT_EQ(stats.undecodable, 0u);
    EXPECT_EQ(stats.keyframes, 1u);  // only the first: nobody asked for another
    EXPECT_EQ(stats.width, 640);
    EXPECT_EQ(stats.height, 480);
    // The agent's capture times and the viewer's clock are the same monotonic clock here.
    ASSERT_FALSE(stats.delaysMs.empty());
    EXPECT_GT(stats.delayPercentileMs(0), 0.0);
    EXPECT_LT(stats.delayPercentileMs(100), 60000.0);
    EXPECT_TRUE(log->waitFor<events::MediaConfigSent>());
    EXPECT_EQ(log->all<events::CaptureStarted>(),
              (std::vector<events::CaptureStarted>{{"Écran externe 1", 640, 480}}));
}

TEST_F(SessionTest, OperatorInputArrivesAsXEventsOnlyAfterConsent) {
    test::XEventRecorder recorder(x.display());
    agentStarted();
    viewerJoined();
    const PointerGeometry screen{640, 480, 0, 0};
    using Action = PointerEvent::Action;
    auto move = [](std::uint16_t px, std::uint16_t py) {
        return PointerEvent{px, py, {}, Action::move(), 0, 0};
    };

    // Before consent: ignored and reported, nothing reaches the X server.
    viewer->pointer(move(8192, 8192));
    viewer->key(KeyEvent{true, {}, "KeyQ"});
    viewer->key(KeyEvent{false, {}, "KeyQ"});
    auto ignored = log->waitForCount<events::FrameIgnoredBeforeConsent>(3);
    ASSERT_EQ(ignored.size(), 3u);
    EXPECT_EQ(ignored[0].type, MsgType::pointer);
    EXPECT_EQ(ignored[1].type, MsgType::key);

    runtime->confirmFingerprint();
    ASSERT_TRUE(viewer->waitForPictures(1, 15s));
    const std::uint16_t ax = 16384, ay = 32768;
    viewer->pointer(move(ax, ay));
    viewer->pointer(PointerEvent{ax, ay, {PointerEvent::Buttons::left}, Action::down(), 0, 0});
    viewer->pointer(PointerEvent{ax, ay, {}, Action::up(), 0, 0});
    viewer->key(KeyEvent{true, {}, "KeyB"});
    viewer->key(KeyEvent{false, {}, "KeyB"});
    // A last move marks the end of what the test checks.
    viewer->pointer(move(49152, 49152));
    auto marker = screen.global(49152, 49152);
    auto events = recorder.untilMotionAt(int(marker.x), int(marker.y));

    // The injector moves to the position of each pointer event before acting on it.
    auto at = screen.global(ax, ay);
    const std::pair<int, int> a{int(at.x), int(at.y)};
    std::vector<test::RecordedEvent> acts;
    for (const auto& e : events) {
        if (e.type == XCB_MOTION_NOTIFY) {
            EXPECT_EQ(std::pair(int(e.rootX), int(e.rootY)), a);
        } else {
            acts.push_back(e);
        }
    }
    ASSERT_EQ(acts.size(), 4u);
    EXPECT_EQ(acts[0].type, XCB_BUTTON_PRESS);
    EXPECT_EQ(acts[0].detail, 1);  // left
    EXPECT_EQ(std::pair(int(acts[0].rootX), int(acts[0].rootY)), a);
    EXPECT_EQ(acts[1].type, XCB_BUTTON_RELEASE);
    EXPECT_EQ(acts[1].detail, 1);
    EXPECT_EQ(std::pair(int(acts[1].rootX), int(acts[1].rootY)), a);
    EXPECT_EQ(acts[2].type, XCB_KEY_PRESS);
    EXPECT_EQ(recorder.keysym(acts[2].detail), 0x62u);  // 'b': nothing of the 'q' before consent
    EXPECT_EQ(acts[3].type, XCB_KEY_RELEASE);
    EXPECT_EQ(acts[3].detail, acts[2].detail);
    EXPECT_TRUE(recorder.keysDown().empty());
    EXPECT_EQ(viewer->stats().undecodable, 0u);
}

TEST_F(SessionTest, KeyFrameOnRequestAndQualityChange) {
    sharing();
    // A key frame on request, even on a still screen.
    std::this_thread::sleep_for(300ms);
    viewer->requestKeyframe();
    EXPECT_TRUE(viewer->waitUntil([](const dev::ViewerStats& s) { return s.keyframes >= 2; }, 10s));

    // One picture a second from now on: a change that comes sooner than that still reaches the
    // viewer, a little later, even though the screen then stays still.
    viewer->setQuality(SetQualityPayload{1000000, 1});
    auto quality = log->waitFor<events::QualityAdjusted>();
    ASSERT_TRUE(quality);
    EXPECT_EQ(*quality, (events::QualityAdjusted{1000000, 1}));
    paint.fill(0, 0, 64, 64, 0xFFFFFF);
    EXPECT_TRUE(
        pictureWhere([](const Picture& p) { return near(yuvAt(p, 30, 30), yuvOf(0xFFFFFF)); }));
    paint.fill(0, 0, 64, 64, 0x00FF00);
    EXPECT_TRUE(
        pictureWhere([](const Picture& p) { return near(yuvAt(p, 30, 30), yuvOf(0x00FF00)); }));
    EXPECT_EQ(viewer->stats().undecodable, 0u);
    EXPECT_EQ(viewer->stats().mediaConfigs, 1u);
}

TEST_F(SessionTest, SetDisplaySwitchesTheStreamToTheOtherMonitor) {
    // Two monitors on one screen: the left half, and a smaller one on the right.
    x.setMonitor("left", "320/0x480/0+0+0", "screen");
    x.setMonitor("right", "320/0x240/0+320+120", "none");
    paint.fill(320 + 200, 120 + 150, 60, 60, 0x00FF00);  // a green square on the right one
    sharing();
    auto first = viewer->stats().mediaConfig;
    ASSERT_TRUE(first);
    EXPECT_EQ(std::pair(first->width, first->height),
              std::pair(std::int64_t{320}, std::int64_t{480}));
    EXPECT_EQ(first->display, 0);

    viewer->setDisplay(1);
    auto changed = log->waitFor<events::DisplayChanged>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "Écran externe 2");
    ASSERT_TRUE(
        viewer->waitUntil([](const dev::ViewerStats& s) { return s.mediaConfigs >= 2; }, 10s));
    auto second = viewer->stats().mediaConfig;
    EXPECT_EQ(std::pair(second->width, second->height),
              std::pair(std::int64_t{320}, std::int64_t{240}));
    EXPECT_EQ(second->display, 1);
    auto shown = pictureWhere([](const Picture& p) { return p.width == 320 && p.height == 240; });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(near(yuvAt(*shown, 100, 60), yuvOf(0x0000FF)));
    EXPECT_TRUE(near(yuvAt(*shown, 230, 180), yuvOf(0x00FF00)));
    auto media = order->media();
    EXPECT_EQ(std::count(media.begin(), media.end(), MsgType::mediaConfig), 2);

    // The pointer follows: positions are on the monitor now shared.
    viewer->pointer(PointerEvent{32768, 32768, {}, PointerEvent::Action::move(), 0, 0});
    auto target = PointerGeometry{320, 240, 320, 120}.global(32768, 32768);
    std::pair<int, int> at;
    for (int i = 0; i < 250 && at != std::pair(int(target.x), int(target.y)); ++i) {
        std::this_thread::sleep_for(20ms);
        at = paint.pointer();
    }
    EXPECT_EQ(at, std::pair(int(target.x), int(target.y)));

    // An unknown display is reported and the stream goes on, unchanged.
    viewer->setDisplay(7);
    auto unknown = log->waitFor<events::UnknownDisplay>();
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->id, 7);
    paint.fill(320 + 10, 120 + 10, 40, 40, 0xFFFFFF);
    EXPECT_TRUE(pictureWhere([](const Picture& p) {
        return p.width == 320 && near(yuvAt(p, 30, 30), yuvOf(0xFFFFFF));
    }));
    EXPECT_EQ(viewer->stats().mediaConfigs, 2u);
    EXPECT_EQ(viewer->stats().undecodable, 0u);
}

// A new resolution of the shared screen: the stream starts again at the new size with a
// MEDIA_CONFIG of its own, the pointer follows, and the session goes on.
TEST_F(SessionTest, ResolutionChangeRestartsTheStreamAtTheNewSize) {
    sharing();
    ASSERT_EQ(viewer->stats().mediaConfigs, 1u);
    x.setScreenSize(320, 240);
    ASSERT_TRUE(
        viewer->waitUntil([](const dev::ViewerStats& s) { return s.mediaConfigs >= 2; }, 10s));
    auto config = viewer->stats().mediaConfig;
    ASSERT_TRUE(config);
    EXPECT_EQ(std::pair(config->width, config->height),
              std::pair(std::int64_t{320}, std::int64_t{240}));
    EXPECT_EQ(config->display, 0);
    paint.fill(0, 0, 100, 100, 0xFFFFFF);
    EXPECT_TRUE(pictureWhere([](const Picture& p) {
        return p.width == 320 && p.height == 240 && near(yuvAt(p, 50, 50), yuvOf(0xFFFFFF));
    }));

    // Positions are on the screen as it is now.
    viewer->pointer(PointerEvent{32768, 32768, {}, PointerEvent::Action::move(), 0, 0});
    auto target = PointerGeometry{320, 240, 0, 0}.global(32768, 32768);
    std::pair<int, int> at;
    for (int i = 0; i < 250 && at != std::pair(int(target.x), int(target.y)); ++i) {
        std::this_thread::sleep_for(20ms);
        at = paint.pointer();
    }
    EXPECT_EQ(at, std::pair(int(target.x), int(target.y)));

    // And back to the first size.
    x.setScreenSize(640, 480);
    EXPECT_TRUE(pictureWhere([](const Picture& p) { return p.width == 640 && p.height == 480; }));
    EXPECT_EQ(viewer->stats().mediaConfigs, 3u);
    EXPECT_TRUE(log->all<events::SessionEnded>().empty());
    EXPECT_EQ(viewer->stats().undecodable, 0u);
}

// The top half of the screen as the slow-link test draws it: eight stripes, stripe s of step i
// in palette[(i + s) % 7], painted left to right. A clean picture shows one step, or a step
// being painted: a prefix of stripes already in step i, the rest still in step i - 1. A picture
// decoded against a reference the viewer never got shows colours of neither.
class StripeChecker {
  public:
    static constexpr int stripes = 8;
    static constexpr int stripeWidth = 80;
    static constexpr int height = 240;
    static constexpr std::array<std::uint32_t, 7> palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00,
                                                             0x00FFFF, 0xFF00FF, 0xFFFFFF};

    static std::uint32_t color(int step, int stripe) {
        return palette[std::size_t(step + stripe) % palette.size()];
    }

    static void paint(Painter& p, int step) {
        for (int s = 0; s < stripes; ++s) {
            p.fill(s * stripeWidth, 0, stripeWidth, height, color(step, s));
        }
    }

    // The palette index of a colour, or -1.
    static int index(const std::array<int, 3>& yuv) {
        for (std::size_t i = 0; i < palette.size(); ++i) {
            if (near(yuv, yuvOf(palette[i]), 16)) {
                return int(i);
            }
        }
        return -1;
    }

    void check(const Picture& p) {
        bool clean = p.width == 640 && p.height == 480;
        int first = -1;
        if (clean) {
            first = index(yuvAt(p, stripeWidth / 2, height / 2));
            clean = first >= 0;
        }
        bool painting = true;  // still in the prefix of the newer step
        bool whole = true;
        const int n = int(palette.size());
        for (int s = 1; clean && s < stripes; ++s) {
            int got = index(yuvAt(p, s * stripeWidth + stripeWidth / 2, height / 2));
            if (painting && got == (first + s) % n) {
                continue;
            }
            painting = false;
            whole = false;
            clean = got == (first - 1 + s + n) % n;
        }
        std::lock_guard lock(mutex_);
        ++checked_;
        if (!clean) {
            ++unclean_;
        } else if (whole) {
            lastWhole_ = first;
        }
    }

    int checked() const {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    int unclean() const {
        std::lock_guard lock(mutex_);
        return unclean_;
    }
    // The first stripe's palette index in the last picture that showed one whole step.
    int lastWhole() const {
        std::lock_guard lock(mutex_);
        return lastWhole_;
    }

  private:
    mutable std::mutex mutex_;
    int checked_ = 0;
    int unclean_ = 0;
    int lastWhole_ = -1;
};

TEST_F(SessionTest, SlowLinkDropsPicturesAtTheAgentAndEveryDecodedPictureStaysClean) {
    // A bounded receive buffer at the relay: what a paused relay leaves unread backs up into the
    // agent's kernel buffers, then into its own queue.
    relay.setAgentReceiveBuffer(64 * 1024);
    StripeChecker::paint(paint, 0);
    agentStarted();
    viewerJoined();
    auto checker = std::make_shared<StripeChecker>();
    viewer->setOnPicture([checker](const Picture& p) { checker->check(p); });
    runtime->confirmFingerprint();
    ASSERT_TRUE(viewer->waitForPictures(1, 15s));
    // Large pictures: random blocks below the stripes, at a generous bit rate.
    viewer->setQuality(SetQualityPayload{40000000, 30});
    ASSERT_TRUE(log->waitFor<events::QualityAdjusted>());

    std::atomic<bool> stop{false};
    std::atomic<int> painted{0};
    std::thread painter([&] {
        Painter p(x.display());
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> across(0, 640 - 32), down(240, 480 - 32);
        std::uniform_int_distribution<std::uint32_t> colour(0, 0xFFFFFF);
        for (int step = 1; !stop; ++step) {
            StripeChecker::paint(p, step);
            for (int i = 0; i < 150; ++i) {
                p.fill(across(rng), down(rng), 32, 32, colour(rng));
            }
            painted = step;
            std::this_thread::sleep_for(15ms);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) {
                t.join();
            }
        }
    } join{stop, painter};

    ASSERT_TRUE(viewer->waitForPictures(10, 15s));
    const auto limit = VaviriTunnel::backpressureLimitBytes;
    relay.pauseAgentReading();
    std::int64_t most = 0;
    std::int64_t mostWaiting = 0;  // the tunnel's queue and what the socket holds unsent
    auto sample = [&] {
        const auto queued = runtime->tunnel()->pendingSendBytes();
        const auto figures = runtime->tunnel()->socketFigures();
        most = std::max(most, queued);
        mostWaiting = std::max(mostWaiting, queued + (figures ? figures->unsentBytes : 0));
    };
    // The rate control drops pictures well before the hard limit; the queue backs up but the
    // limit bounds it whatever happens.
    for (auto end = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < end;) {
        sample();
        std::this_thread::sleep_for(2ms);
    }
    // The rate control may turn pictures away before any waits in the tunnel's own queue.
    ASSERT_GT(mostWaiting, 0) << "nothing waited while the relay was not reading";
    EXPECT_LT(most, 2 * limit) << "the queue went far past its limit";
    const auto picturesBefore = viewer->stats().pictures;
    relay.resumeAgentReading();

    // The agent counted what it dropped, and the stream goes on.
    ASSERT_TRUE(viewer->waitUntil(
        [&](const dev::ViewerStats& s) {
            return s.agentDropped > 0 && s.pictures >= picturesBefore + 10;
        },
        20s))
        << viewer->stats().json();
    stop = true;
    painter.join();
    // Once the link drained, the still screen reaches the viewer.
    const int last = painted;
    auto lastIndex = int(std::size_t(last) % StripeChecker::palette.size());
    auto until2 = std::chrono::steady_clock::now() + 10s;
    while (checker->lastWhole() != lastIndex && std::chrono::steady_clock::now() < until2) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(checker->lastWhole(), lastIndex);

    auto stats = viewer->stats();
    EXPECT_EQ(checker->unclean(), 0) << "of " << checker->checked();
    EXPECT_EQ(stats.undecodable, 0u);
    EXPECT_EQ(stats.sealedErrors, 0u);
    EXPECT_TRUE(log->all<events::VideoSendFailed>().empty());
    // One picture may go over the limit; then pictures are dropped before they are encoded.
    EXPECT_LE(most, limit + 512 * 1024);
    std::cout << "most pending " << most << " bytes, agent dropped " << stats.agentDropped
              << ", pictures " << stats.pictures << " (" << stats.keyframes << " key frames), "
              << checker->checked() << " checked\n";
}

TEST_F(SessionTest, TheLastPictureSavedAsPNGShowsTheScreen) {
    auto path =
        std::filesystem::temp_directory_path() / ("ovane-e2e-" + randomUuid().text() + ".png");
    {
        dev::DevViewer idle(dev::ViewerOptions{});
        try {
            idle.saveLastPicture(path.string());
            FAIL() << "saved without a picture";
        } catch (const dev::ViewerError& e) {
            EXPECT_EQ(e.kind(), dev::ViewerError::Case::noPicture);
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    sharing();
    viewer->saveLastPicture(path.string());
    auto png = dev::loadPng(path.string());
    std::filesystem::remove(path);
    ASSERT_EQ(png.width, 640);
    ASSERT_EQ(png.height, 480);
    auto rgbNear = [](std::array<int, 3> got, std::array<int, 3> want) {
        return near(got, want, 16);
    };
    EXPECT_TRUE(rgbNear(png.at(100, 60), {255, 0, 0}));
    EXPECT_TRUE(rgbNear(png.at(540, 420), {0, 0, 255}));
    EXPECT_TRUE(rgbNear(png.at(319 - 8, 240), {255, 0, 0}));
    EXPECT_TRUE(rgbNear(png.at(320 + 8, 240), {0, 0, 255}));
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
    EXPECT_TRUE(order->media().empty());
    auto ended = log->waitFor<events::SessionEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(causeAs<SessionEnding>(ended->cause)->kind(),
              SessionEnding::Case::fingerprintRejected);
}

TEST_F(SessionTest, StopWhileSharingClosesWith4002AndRestoresTheMachine) {
    // Something of the person's own is on the clipboard.
    ClipboardOptions options;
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
    ASSERT_TRUE(viewer->waitForPictures(1, 15s));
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
    EXPECT_TRUE(order->types().empty());
    runtime->confirmFingerprint();
    ASSERT_TRUE(viewer->waitForPictures(1, 15s));
    EXPECT_EQ(order->types().front(), MsgType::mediaConfig);
    EXPECT_EQ(viewer->stats().undecodable, 0u);
}

TEST_F(SessionTest, ForcedSessionFollowsTheEnrolmentRecord) {
    struct Case {
        const char* name;
        bool forceAllowed;
    } cases[] = {{"allowed", true}, {"forbidden", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        closeRuntime();
        log = std::make_shared<EventLog>();
        auto before = relay.agentCloses().size();
        agentStarted(enrolledIdentity(c.forceAllowed));
        viewerJoined(true);
        if (c.forceAllowed) {
            ASSERT_TRUE(log->waitFor<events::ForcedSessionStarted>());
            ASSERT_TRUE(viewer->waitForPictures(1, 15s));  // at once, without consent
        } else {
            auto refused = log->waitFor<events::ForcedSessionRefused>();
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->enrolled);
            ASSERT_TRUE(runtime->waitUntilClosed(10s));
            // The previous runtime's own close may reach the relay after `before` was read: look
            // for this one's among those that came since.
            auto refusedClose = [&] {
                const auto closes = relay.agentCloses();
                return std::any_of(closes.begin() + std::ptrdiff_t(std::min(before, closes.size())),
                                   closes.end(), [](const auto& c) { return c.first == 4400; });
            };
            for (int i = 0; i < 100 && !refusedClose(); ++i) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_TRUE(refusedClose());
            EXPECT_TRUE(order->types().empty());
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
        closeRuntime();
        log = std::make_shared<EventLog>();
        auto hellosBefore = relay.helloCount();
        auto store = std::make_shared<InMemorySecretStore>();
        auto identity = enrolledIdentity(false, c.fault == Fault::tamperedStoredKey, store);
        if (c.fault == Fault::anotherIdentityPinned) {
            auto other = std::make_shared<HostIdentity>(std::make_shared<InMemorySecretStore>());
            auto otherRecord =
                other->enrol(randomUuid().text(), std::nullopt, std::nullopt, "Autre", false);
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
    closeRuntime();
    log = std::make_shared<EventLog>();
    auto identity = enrolledIdentity(false);
    agentStarted(identity);
    EXPECT_TRUE(log->all<events::SessionCodeReady>().empty());
    code.clear();
    host = identity->state().record()->hostID;
    viewerJoined();
    runtime->confirmFingerprint();
    ASSERT_TRUE(viewer->waitForPictures(1, 15s));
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
