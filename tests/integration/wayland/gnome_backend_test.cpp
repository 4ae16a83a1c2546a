// The GNOME backend against a real compositor: mutter headless with virtual monitors, PipeWire
// and WirePlumber on a private session bus, and a fullscreen Wayland client that paints known
// colours and reports the input and clipboard it receives.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/input/clipboard_guard.hpp"
#include "core/input/clipboard_mutter.hpp"
#include "core/input/event_poster_mutter.hpp"
#include "core/input/key_map.hpp"
#include "core/media/capture_error.hpp"
#include "core/media/capture_mutter.hpp"
#include "core/media/displays_mutter.hpp"
#include "core/runtime/permissions_mutter.hpp"
#include "core/support/dbus_mutter.hpp"
#include "core/support/platform_backend.hpp"
#include "tests/support/headless_compositor.hpp"

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;
using test::HeadlessCompositor;
using test::WaylandTestClient;

struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CapturedSample> samples;
    std::vector<ErrorPtr> failures;

    ScreenCapture::SampleHandler onSample() {
        return [this](const CapturedSample& s) {
            std::lock_guard lock(m);
            // A copy: the pool has its picture back at once, as with the encoder.
            samples.push_back({s.image ? std::make_shared<const I420Picture>(*s.image) : nullptr,
                               s.presentationMicros, s.durationMicros});
            cv.notify_all();
        };
    }
    ScreenCapture::FailureHandler onFailure() {
        return [this](ErrorPtr e) {
            std::lock_guard lock(m);
            failures.push_back(std::move(e));
            cv.notify_all();
        };
    }
    bool waitSamples(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return samples.size() >= n; });
    }
    bool waitFailure(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !failures.empty(); });
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return samples.size();
    }
    CapturedSample last() {
        std::lock_guard lock(m);
        return samples.back();
    }
};

std::array<int, 3> yuvAt(const I420Picture& p, int x, int y) {
    return {p.dataY()[y * p.strideY() + x], p.dataU()[(y / 2) * p.strideUV() + x / 2],
            p.dataV()[(y / 2) * p.strideUV() + x / 2]};
}

// The client's colours as they come out of the BT.601 conversion.
enum class Colour { red, green, blue, white, other };
Colour colourOf(std::array<int, 3> yuv) {
    auto [y, u, v] = yuv;
    if (y > 200 && std::abs(u - 128) < 12 && std::abs(v - 128) < 12) {
        return Colour::white;
    }
    if (v > 200 && u < 128) {
        return Colour::red;
    }
    if (u > 200 && v < 160) {
        return Colour::blue;
    }
    if (y > 110 && u < 90 && v < 90) {
        return Colour::green;
    }
    return Colour::other;
}

CaptureOptions options(int maxFPS = 30) {
    CaptureOptions o;
    o.maxFPS = maxFPS;
    o.showsCursor = false;
    return o;
}

// A picture in which the client's four quadrants show.
bool showsClient(const I420Picture& p) {
    const int w = p.width(), h = p.height();
    return colourOf(yuvAt(p, w / 4, h / 4)) == Colour::red &&
           colourOf(yuvAt(p, 3 * w / 4, h / 4)) == Colour::green &&
           colourOf(yuvAt(p, w / 4, 3 * h / 4)) == Colour::blue &&
           colourOf(yuvAt(p, 3 * w / 4, 3 * h / 4)) == Colour::white;
}

// Waits (bounded) for a picture that shows the client: the first ones may predate its surface.
bool waitClientPicture(Sink& sink, ScreenCapture& capture) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!sink.waitSamples(seen + 1, 1s)) {
            capture.requestPicture();
            continue;
        }
        seen = sink.count();
        if (auto s = sink.last(); s.image && showsClient(*s.image)) {
            return true;
        }
    }
    return false;
}

TEST(GnomeBackend, ChoiceReadsTheBus) {
    SessionTraits wayland{std::nullopt, "wayland", true};
    {
        HeadlessCompositor compositor;
        EXPECT_EQ(dbus::missingMutterServices(), "");
        EXPECT_EQ(choosePlatformBackend(wayland, dbus::missingMutterServices),
                  PlatformBackend::gnome);
        auto probe = makeMutterPermissionProbe();
        EXPECT_TRUE(probe->hasScreenRecording());
        EXPECT_TRUE(probe->hasAccessibility());
    }
    // The session's bus is gone: both services are named.
    try {
        choosePlatformBackend(wayland, dbus::missingMutterServices);
        ADD_FAILURE() << "chosen without the compositor";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Case::servicesMissing);
        EXPECT_NE(std::string(e.what()).find("org.gnome.Mutter.RemoteDesktop"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("org.gnome.Mutter.ScreenCast"), std::string::npos);
    }
    EXPECT_FALSE(makeMutterPermissionProbe()->hasScreenRecording());
}

TEST(GnomeBackend, DisplaysFollowTheLayout) {
    HeadlessCompositor compositor({{"1280x800", "1024x768"}});
    auto list = mutterDisplays();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 0);
    EXPECT_EQ(list[0].pixelWidth, 1280);
    EXPECT_EQ(list[0].pixelHeight, 800);
    EXPECT_EQ(list[0].pointWidth, 1280);
    EXPECT_EQ(list[0].originX, 0);
    EXPECT_EQ(list[1].pixelWidth, 1024);
    EXPECT_EQ(list[1].pixelHeight, 768);
    EXPECT_EQ(list[1].originX, 1280);
    EXPECT_EQ(list[1].originY, 0);
    EXPECT_NE(list[0].cgDisplayID, list[1].cgDisplayID);
    EXPECT_EQ(list[1].name, DisplayInfo::nameFor(1, false));
}

// A scale-2 monitor in the logical layout: 2560x1600 pixels are 1280x800 points; the stream
// has the pixels, and a point lands where it is on the client's (logical) surface.
TEST(GnomeBackend, AScaleTwoMonitor) {
    HeadlessCompositor::Options o;
    o.monitors = {"2560x1600"};
    o.logicalLayout = true;
    HeadlessCompositor compositor(o);
    ASSERT_TRUE(compositor.setScale(2.0, "2560x1600@60.000"));
    std::vector<DisplayInfo> list;
    for (int i = 0; i < 50; ++i) {  // the new layout applies asynchronously
        list = mutterDisplays();
        if (list.size() == 1 && list[0].pointWidth == 1280) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pixelWidth, 2560);
    EXPECT_EQ(list[0].pixelHeight, 1600);
    EXPECT_EQ(list[0].pointWidth, 1280);
    EXPECT_EQ(list[0].pointHeight, 800);
    EXPECT_DOUBLE_EQ(list[0].scale, 2.0);

    WaylandTestClient client(compositor);
    ASSERT_NE(client.waitFor("ready"), "");
    Sink sink;
    auto capture = makeMutterScreenCapture(list[0], options(), sink.onSample(), sink.onFailure());
    capture->startAndWait();
    ASSERT_TRUE(waitClientPicture(sink, *capture));
    EXPECT_EQ(sink.last().image->width(), 2560);
    EXPECT_EQ(sink.last().image->height(), 1600);
    auto poster = makeMutterEventPoster();
    ASSERT_NE(client.waitFor("focus"), "");
    poster->post(MouseEvent{MouseEventType::mouseMoved, {640, 200}, 0, 0});
    EXPECT_EQ(client.waitFor("motion 640 200"), "motion 640 200");
}

TEST(GnomeBackend, CaptureShowsTheClientAndAStillScreenOnRequest) {
    HeadlessCompositor compositor;
    WaylandTestClient client(compositor);
    ASSERT_NE(client.waitFor("ready"), "");
    auto display = mutterDisplays().at(0);
    Sink sink;
    auto capture = makeMutterScreenCapture(display, options(), sink.onSample(), sink.onFailure());
    capture->startAndWait();
    ASSERT_TRUE(waitClientPicture(sink, *capture));
    EXPECT_EQ(sink.last().image->width(), 1280);
    EXPECT_EQ(sink.last().image->height(), 800);

    // A still screen sends nothing more, until a picture is asked for.
    std::this_thread::sleep_for(500ms);
    const auto before = sink.count();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(sink.count(), before);
    capture->requestPicture();
    ASSERT_TRUE(sink.waitSamples(before + 1));
    EXPECT_TRUE(showsClient(*sink.last().image));
    capture->stop();
    EXPECT_TRUE(sink.failures.empty());
}

TEST(GnomeBackend, CaptureScalesToTheOutputSize) {
    HeadlessCompositor compositor;
    WaylandTestClient client(compositor);
    ASSERT_NE(client.waitFor("ready"), "");
    auto o = options();
    o.width = 640;
    o.height = 400;
    Sink sink;
    auto capture =
        makeMutterScreenCapture(mutterDisplays().at(0), o, sink.onSample(), sink.onFailure());
    capture->startAndWait();
    ASSERT_TRUE(waitClientPicture(sink, *capture));
    EXPECT_EQ(sink.last().image->width(), 640);
    EXPECT_EQ(sink.last().image->height(), 400);
}

TEST(GnomeBackend, TheSecondMonitorIsRecordedOnItsOwn) {
    HeadlessCompositor compositor({{"1280x800", "1024x768"}});
    auto list = mutterDisplays();
    ASSERT_EQ(list.size(), 2u);
    Sink sink;
    auto capture = makeMutterScreenCapture(list[1], options(), sink.onSample(), sink.onFailure());
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    EXPECT_EQ(sink.last().image->width(), 1024);
    EXPECT_EQ(sink.last().image->height(), 768);
}

TEST(GnomeBackend, AGoneMonitorIsAnUnknownDisplay) {
    HeadlessCompositor compositor;
    auto display = mutterDisplays().at(0);
    display.cgDisplayID ^= 1;
    Sink sink;
    auto capture = makeMutterScreenCapture(display, options(), sink.onSample(), sink.onFailure());
    try {
        capture->startAndWait();
        ADD_FAILURE() << "started";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Case::unknownDisplay);
    }
}

TEST(GnomeBackend, TheCompositorStoppingEndsTheCaptureCleanly) {
    HeadlessCompositor compositor;
    Sink sink;
    auto capture = makeMutterScreenCapture(mutterDisplays().at(0), options(), sink.onSample(),
                                           sink.onFailure());
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    compositor.stopCompositor();
    ASSERT_TRUE(sink.waitFailure());
    {
        std::lock_guard lock(sink.m);
        try {
            std::rethrow_exception(sink.failures.front());
        } catch (const CaptureError& e) {
            EXPECT_EQ(e.kind(), CaptureError::Case::streamFailed);
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    capture->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.failures.size(), 1u);
}

// Input goes through the running capture's session, in its stream's coordinates.
TEST(GnomeBackend, PointerWheelAndKeysReachTheClient) {
    HeadlessCompositor compositor;
    WaylandTestClient client(compositor);
    ASSERT_NE(client.waitFor("ready"), "");
    auto display = mutterDisplays().at(0);
    Sink sink;
    auto capture = makeMutterScreenCapture(display, options(), sink.onSample(), sink.onFailure());
    capture->startAndWait();
    auto poster = makeMutterEventPoster();
    // The session's virtual keyboard reaches the client's seat a moment after the start.
    ASSERT_NE(client.waitFor("focus"), "");
    EXPECT_TRUE(poster->isAccessibilityGranted());
    EXPECT_FALSE(poster->isSecureInput());

    // The pointer the session made reaches the client's seat a moment after the keyboard:
    // the first position is sent again until it is seen.
    std::string moved;
    for (int i = 0; i < 10 && moved.empty(); ++i) {
        poster->post(MouseEvent{MouseEventType::mouseMoved, {300, 200}, 0, 0});
        moved = client.waitFor("motion 300 200", 1s);
    }
    EXPECT_EQ(moved, "motion 300 200");
    poster->post(MouseEvent{MouseEventType::rightMouseDown, {310, 210}, 1, 1});
    EXPECT_EQ(client.waitFor("button"), "button 273 1");
    poster->post(MouseEvent{MouseEventType::rightMouseUp, {310, 210}, 1, 1});
    EXPECT_EQ(client.waitFor("button"), "button 273 0");
    // Positive vertical scrolls up: negative steps; a hostile delta is bounded.
    // Each step reaches the client as a notch of its own.
    auto steps = [&](int axis, int total) {
        int sum = 0;
        while (sum != total) {
            auto line = client.waitFor("axis " + std::to_string(axis), 3s);
            if (line.empty()) {
                break;
            }
            sum += std::stoi(line.substr(7));
        }
        return sum;
    };
    poster->post(WheelEvent{3, 0, {310, 210}});
    EXPECT_EQ(steps(0, -3), -3);
    poster->post(WheelEvent{0, -32768, {310, 210}});
    EXPECT_EQ(steps(1, kMaxWheelClicksPerMessage), kMaxWheelClicksPerMessage);
    EXPECT_EQ(client.waitFor("axis", 500ms), "") << "nothing past the bound";

    // KeyA (virtual key 0) is evdev 30; Shift named in the flags is pressed around it.
    ASSERT_TRUE(poster->canCreate(KeyboardEvent{0, true, 0}));
    poster->post(KeyboardEvent{0, true, KeyFlags::shift});
    EXPECT_EQ(client.waitFor("key"), "key 42 1");
    EXPECT_EQ(client.waitFor("key"), "key 30 1");
    EXPECT_EQ(client.waitFor("key"), "key 42 0");
    // What is still held is let go.
    poster->restoreSettings();
    EXPECT_EQ(client.waitFor("key"), "key 30 0");
    capture->stop();
}

// The test client with keyboard focus. A headless compositor has no keyboard until a
// remote-desktop session brings its virtual one; the client needs the focus to own or read the
// clipboard.
struct FocusedClient {
    explicit FocusedClient(const HeadlessCompositor& compositor)
        : keyboard(withKeyboard()), client(compositor) {}

    // The person copies after a key press, as people do: the compositor wants a recent input
    // event's serial for a new selection.
    bool copy(const std::string& text) {
        keyboard->key(240, true);
        keyboard->key(240, false);
        if (client.waitFor("key 240 0").empty()) {
            return false;
        }
        client.send("copy " + text);
        return !client.waitFor("selection own").empty();
    }

    std::shared_ptr<dbus::MutterSession> keyboard;
    WaylandTestClient client;

  private:
    static std::shared_ptr<dbus::MutterSession> withKeyboard() {
        auto session = dbus::MutterDesktop::shared()->startSession(std::nullopt, {});
        session->key(240, true);  // KEY_UNKNOWN: the compositor makes the keyboard at its first key
        session->key(240, false);
        return session;
    }
};

TEST(GnomeBackend, TheOperatorsTextReachesTheClipboard) {
    HeadlessCompositor compositor;
    FocusedClient focused(compositor);
    auto& client = focused.client;
    ASSERT_NE(client.waitFor("focus"), "");
    ASSERT_TRUE(focused.copy("avant la séance"));
    {
        ClipboardOptions o;
        o.readTimeout = 2s;
        auto board = makeMutterClipboard(o);
        ClipboardGuard guard(board);
        EXPECT_EQ(board->readString(), "avant la séance");
        ASSERT_TRUE(guard.write("texte de l'opérateur"));
        EXPECT_EQ(client.waitFor("selection"), "selection " + test::hexOf("texte de l'opérateur"));
        EXPECT_EQ(board->readString(), "texte de l'opérateur");
    }
}

// Every type the person's copy offered is read back, even though the compositor refuses a
// read that follows another too closely.
TEST(GnomeBackend, TheClipboardIsGivenBack) {
    HeadlessCompositor compositor;
    FocusedClient focused(compositor);
    auto& client = focused.client;
    ASSERT_NE(client.waitFor("focus"), "");
    ASSERT_TRUE(focused.copy("avant la séance"));
    auto board = makeMutterClipboard();
    ClipboardGuard guard(board);
    ASSERT_TRUE(guard.write("texte de l'opérateur"));
    ASSERT_NE(client.waitFor("selection " + test::hexOf("texte de l'opérateur")), "");
    EXPECT_TRUE(guard.restore());
    EXPECT_EQ(client.waitFor("selection"), "selection " + test::hexOf("avant la séance"));
}

TEST(GnomeBackend, TheRestoredClipboardOutlivesTheAgent) {
    HeadlessCompositor compositor;
    FocusedClient focused(compositor);
    auto& client = focused.client;
    ASSERT_NE(client.waitFor("focus"), "");
    ASSERT_TRUE(focused.copy("avant la séance"));
    {
        ClipboardOptions o;
        o.readTimeout = 2s;
        auto board = makeMutterClipboard(o);
        ClipboardGuard guard(board);
        EXPECT_EQ(board->readString(), "avant la séance");
        ASSERT_TRUE(guard.write("texte de l'opérateur"));
        EXPECT_EQ(client.waitFor("selection"), "selection " + test::hexOf("texte de l'opérateur"));
        EXPECT_EQ(board->readString(), "texte de l'opérateur");
        EXPECT_TRUE(guard.restore());
        EXPECT_EQ(client.waitFor("selection"), "selection " + test::hexOf("avant la séance"));
    }
    // The agent's clipboard is gone; the compositor kept what was put back.
    // (The client first sees the selection go with the agent's session, then come back.)
    const std::string restored = "selection " + test::hexOf("avant la séance");
    EXPECT_EQ(client.waitFor(restored), restored);
    client.send("read");
    EXPECT_EQ(client.waitFor("selection"), restored);
}

// Nothing was copied before the session: the operator's text must not stay behind, neither
// in the session nor in what the compositor keeps once the agent is gone.
TEST(GnomeBackend, AnEmptyClipboardIsGivenBackEmpty) {
    HeadlessCompositor compositor;
    FocusedClient focused(compositor);
    auto& client = focused.client;
    ASSERT_NE(client.waitFor("focus"), "");
    const std::string operatorText = "selection " + test::hexOf("mot de passe de l'opérateur");
    {
        auto board = makeMutterClipboard();
        ClipboardGuard guard(board);
        ASSERT_TRUE(guard.write("mot de passe de l'opérateur"));
        // (The client saw the empty selection when it got the focus.)
        ASSERT_EQ(client.waitFor(operatorText), operatorText);
        EXPECT_TRUE(guard.restore());
        EXPECT_EQ(client.waitFor("selection"), "selection -");
    }
    client.send("read");
    auto last = client.waitFor("selection");
    while (!last.empty()) {
        EXPECT_NE(last, operatorText);
        last = client.waitFor("selection", 1500ms);
    }
}

}  // namespace
}  // namespace vazodizovo
