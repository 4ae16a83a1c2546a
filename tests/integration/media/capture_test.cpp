// The X11 capture against a real X server: what is drawn is what is delivered, an unchanged
// screen delivers nothing, and failures arrive as CaptureErrors.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/media/capture_x11.hpp"
#include "core/media/capture_error.hpp"
#include "core/media/displays_x11.hpp"
#include "core/media/frame_decimator.hpp"
#include "core/media/h264_encoder.hpp"
#include "tests/support/h264_decoder.hpp"
#include "tests/support/x_painter.hpp"
#include "tests/support/xvfb.hpp"

namespace vazodizovo {
namespace {

// A 320x240 Xvfb, the size for which the coordinates in the tests below are written.
test::Xvfb::Options small() {
    test::Xvfb::Options o;
    o.width = 320;
    o.height = 240;
    return o;
}

// Access control on, and the SECURITY extension that makes untrusted cookies mean something.
test::Xvfb::Options securedSmall() {
    auto o = small();
    o.extraArgs = {"+extension", "SECURITY"};
    o.withAuth = true;
    return o;
}

using namespace std::chrono_literals;

using Painter = test::XPainter;

// The Y, U, V libyuv gives one colour: what a captured flat area must hold.
std::array<int, 3> yuvOf(std::uint32_t rgb) {
    // Four equal opaque pixels fill a 2x2 block, so libyuv yields one full chroma sample. libyuv's
    // ARGB is the 0xAARRGGBB word as stored on a little-endian machine.
    std::uint32_t px[4] = {rgb | 0xFF000000u, rgb | 0xFF000000u, rgb | 0xFF000000u,
                           rgb | 0xFF000000u};
    std::uint8_t y[4], u[1], v[1];
    // Strides: 8 bytes per ARGB row of two pixels, 2 per Y row, 1 per U and V row, for a 2x2
    // picture.
    libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t*>(px), 8, y, 2, u, 1, v, 1, 2, 2);
    return {y[0], u[0], v[0]};
}

std::array<int, 3> yuvAt(const I420Picture& p, int x, int y) {
    // One chroma sample covers a 2x2 block, so (x, y) = (41, 101) reads U and V at (20, 50) in
    // their planes.
    return {p.dataY()[y * p.strideY() + x], p.dataU()[(y / 2) * p.strideUV() + x / 2],
            p.dataV()[(y / 2) * p.strideUV() + x / 2]};
}

// Collects delivered samples and failures.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CapturedSample> samples;
    std::vector<ErrorPtr> failures;
    std::vector<std::string> threadNames;
    // False drops the picture at once so the capture's pool is never held; only the timings are
    // kept.
    bool keepImages = true;
    // Keep a copy and let the pool have the picture back at once, as the encoder does.
    bool copyImages = false;

    ScreenCapture::SampleHandler onSample() {
        return [this](const CapturedSample& s) {
            char name[32] = {};
            // The delivering thread's name is recorded so tests can check which thread calls back.
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(m);
            // copyImages takes precedence over keepImages; with neither set the stored sample has
            // no image.
            CapturedSample kept{nullptr, s.presentationMicros, s.durationMicros};
            if (copyImages && s.image) {
                kept.image = std::make_shared<const I420Picture>(*s.image);
            } else if (keepImages) {
                kept.image = s.image;
            }
            samples.push_back(std::move(kept));
            // threadNames grows with samples, so index i names the thread that delivered sample i.
            threadNames.emplace_back(name);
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
    bool waitSamples(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m);
        // Counts every sample stored since the last clear; true once there are at least n.
        return cv.wait_for(lock, timeout, [&] { return samples.size() >= n; });
    }
    bool waitFailure(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !failures.empty(); });
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return samples.size();
    }
    CapturedSample last() {
        std::lock_guard lock(m);
        // Call only once waitSamples has seen a sample; back() on an empty vector is undefined.
        return samples.back();
    }
};

CaptureError::Case errorCase(const ErrorPtr& e) {
    try {
        // Rethrown to read the kind; an exception that is not a CaptureError propagates out of
        // this function.
        std::rethrow_exception(e);
    } catch (const CaptureError& c) {
        return c.kind();
    }
}

struct Fixture {
    test::Xvfb x;
    Painter paint;
    std::vector<DisplayInfo> displays;
    // Member order matters: the server starts first, then the painter and the display list connect
    // to it.
    explicit Fixture(test::Xvfb::Options o = small())
        : x(std::move(o)),
          paint(x.display()),
          displays(x11Displays(x.display())) {}
    std::shared_ptr<ScreenCapture> capture(Sink& sink, CaptureOptions o, int display = 0) {
        // display indexes displays, which a test may refresh after adding monitors; at() throws on
        // a bad index.
        return makeX11ScreenCapture(displays.at(std::size_t(display)), o, sink.onSample(),
                                 sink.onFailure(), x.display());
    }
};

// Captures from its first picture on while a small square switches colour every `pause`, for
// `duration` (changes far faster than the capture's rate), then stops; false without a first
// picture.
bool captureFlicker(Fixture& f, Sink& sink, const CaptureOptions& o,
                    std::chrono::milliseconds duration, std::chrono::milliseconds pause) {
    auto capture = f.capture(sink, o);
    capture->startAndWait();
    if (!sink.waitSamples(1)) {
        return false;
    }
    auto until = std::chrono::steady_clock::now() + duration;
    // Alternates red and green so every step is a real change; e.g. 1 s with 5 ms pauses makes
    // about 200 changes.
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        f.paint.fill(0, 0, 10, 10, (i % 2) ? 0xFF0000 : 0x00FF00);
        std::this_thread::sleep_for(pause);
    }
    capture->stop();
    return true;
}

CaptureOptions noCursor(int fps = 30) {
    CaptureOptions o;
    o.maxFPS = fps;
    o.showsCursor = false;
    return o;
}

TEST(X11Capture, DeliversWhatIsDrawnOnlyWhenItChanges) {
    Fixture f;
    f.paint.fill(0, 0, 160, 240, 0xFF0000);
    f.paint.fill(160, 0, 160, 240, 0x0000FF);
    Sink sink;
    auto capture = f.capture(sink, noCursor());
    // The output size is known before start.
    EXPECT_EQ(capture->outputWidth(), 320);
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    auto first = sink.last();
    ASSERT_TRUE(first.image);
    EXPECT_EQ(first.image->width(), 320);
    EXPECT_EQ(first.image->height(), 240);
    EXPECT_EQ(yuvAt(*first.image, 40, 100), yuvOf(0xFF0000));
    EXPECT_EQ(yuvAt(*first.image, 280, 100), yuvOf(0x0000FF));
    ASSERT_TRUE(first.presentationMicros.has_value());
    // 33'333 µs is one frame at noCursor's 30 fps: 1'000'000 / 30, rounded down.
    EXPECT_EQ(first.durationMicros, 33'333);
    // Deliveries come on the capture's own named thread, not on the test's.
    EXPECT_EQ(sink.threadNames.at(0), "ovane.vaviri.ca");

    // Still screen: nothing more (the slow comparison finds nothing either).
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(sink.count(), 1u);

    // A change: one picture with it.
    f.paint.fill(200, 40, 40, 40, 0x00FF00);
    ASSERT_TRUE(sink.waitSamples(2));
    // The extra wait checks that one change produced exactly one picture, not several.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), 2u);
    auto second = sink.last();
    EXPECT_EQ(yuvAt(*second.image, 220, 60), yuvOf(0x00FF00));
    // The untouched area still shows the blue of the first fill.
    EXPECT_EQ(yuvAt(*second.image, 280, 200), yuvOf(0x0000FF));
    EXPECT_GT(*second.presentationMicros, *first.presentationMicros);

    // Asked for on a still screen: delivered at once.
    capture->requestPicture();
    ASSERT_TRUE(sink.waitSamples(3, 1s));
    // A second stop must return quietly, with no failure and no hang.
    capture->stop();
    capture->stop();
    EXPECT_TRUE(sink.failures.empty());
}

bool samePicture(const I420Picture& a, const I420Picture& b) {
    // Y plus both chroma planes, e.g. 320x240 gives 76800 + 2 * 160 * 120 = 115200 bytes. A single
    // memcmp from dataY relies on the planes lying back to back with unpadded Y rows.
    auto bytes = [](const I420Picture& p) {
        return std::size_t(p.width()) * p.height() +
               2 * std::size_t(p.strideUV()) * ((p.height() + 1) / 2);
    };
    return a.width() == b.width() && a.height() == b.height() &&
           std::memcmp(a.dataY(), b.dataY(), bytes(a)) == 0;
}

// Changes are grabbed and converted as bands of rows into the picture that held the last one:
// each picture must still be the whole screen exactly as a fresh capture sees it, with the
// cursor where it is now and nowhere else (odd rows and heights test the chroma row pairs).
TEST(X11Capture, BandUpdatesGiveTheSamePictureAsAWholeCapture) {
    // Runs once at screen size and once scaled to 200x150.
    for (std::optional<int> width : {std::optional<int>{}, std::optional<int>{200}}) {
        SCOPED_TRACE(width ? "scaled" : "full size");
        Fixture f;
        f.paint.fill(0, 0, 320, 240, 0x406080);
        f.paint.fill(0, 120, 160, 120, 0xC0A020);
        CaptureOptions o = noCursor();
        o.showsCursor = true;
        o.width = width;
        if (width) {
            o.height = 150;
        }
        Sink sink;
        // Copies, so each picture goes straight back to the capture, and the next band is written
        // into it.
        sink.copyImages = true;
        auto capture = f.capture(sink, o);
        capture->startAndWait();
        ASSERT_TRUE(sink.waitSamples(1));
        struct Step {
            int x, y, w, h;
            std::uint32_t rgb;
            int pointerX, pointerY;
        };
        // Bands at odd rows, odd heights and both screen edges (1 row at y=239, 2 rows at y=0, 3x3
        // at y=131), with the pointer sent to corners and the centre in between.
        const Step steps[] = {
            {10, 7, 30, 5, 0xFF0000, 100, 101},   {200, 50, 60, 1, 0x00FF00, 20, 20},
            {0, 239, 320, 1, 0x0000FF, 300, 230}, {150, 100, 9, 33, 0xFFFFFF, 160, 120},
            {5, 0, 310, 2, 0x101010, 318, 3},     {60, 131, 3, 3, 0xFF00FF, 0, 239}};
        for (const auto& step : steps) {
            auto seen = sink.count();
            f.paint.fill(step.x, step.y, step.w, step.h, step.rgb);
            f.paint.warpPointer(step.pointerX, step.pointerY);
            ASSERT_TRUE(sink.waitSamples(seen + 1));
            std::this_thread::sleep_for(150ms);  // the pointer's move may come as a second picture

            // A second, fresh capture of the same state is the reference; its first picture is a
            // whole grab.
            Sink fresh;
            auto whole = f.capture(fresh, o);
            whole->startAndWait();
            ASSERT_TRUE(fresh.waitSamples(1));
            whole->stop();
            EXPECT_TRUE(samePicture(*sink.last().image, *fresh.last().image))
                << "after the change at " << step.x << "," << step.y;
        }
        capture->stop();
    }
}

TEST(X11Capture, SeesDrawingInsideWindows) {
    Fixture f;
    f.paint.fill(0, 0, 320, 240, 0xFFFFFF);
    Sink sink;
    auto capture = f.capture(sink, noCursor());
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    auto window = f.paint.window(100, 100, 50, 50);  // appears: a change
    ASSERT_TRUE(sink.waitSamples(2));
    // 120,120 lies 20 pixels inside the 50x50 window at 100,100.
    EXPECT_EQ(yuvAt(*sink.last().image, 120, 120), yuvOf(0x000000));
    std::this_thread::sleep_for(100ms);
    auto seen = sink.count();
    // Window coordinates: the square covers screen 110 to 130, so 120,120 turns green.
    f.paint.fillIn(window, 10, 10, 20, 20, 0x00FF00);
    ASSERT_TRUE(sink.waitSamples(seen + 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(yuvAt(*sink.last().image, 120, 120), yuvOf(0x00FF00));
}

TEST(X11Capture, WithoutDamageChangesAreFoundByComparison) {
    auto o = small();
    // Xvfb runs without DAMAGE, so only the capture's own comparison of grabs can find the change.
    o.extraArgs = {"-extension", "DAMAGE"};
    Fixture f(o);
    Sink sink;
    auto capture = f.capture(sink, noCursor());
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sink.count(), 1u) << "an unchanged screen compares equal";
    f.paint.fill(0, 0, 50, 50, 0xFF0000);
    ASSERT_TRUE(sink.waitSamples(2));
    EXPECT_EQ(yuvAt(*sink.last().image, 25, 25), yuvOf(0xFF0000));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sink.count(), 2u);
}

TEST(X11Capture, ScalesToTheOutputSizeAndPacesAtMaxFPS) {
    Fixture f;
    f.paint.fill(0, 0, 320, 120, 0xFFFFFF);
    f.paint.fill(0, 120, 320, 120, 0x000000);
    Sink sink;
    sink.keepImages = false;
    auto o = noCursor(5);
    o.width = 160;
    o.height = 121;  // rounded down to even
    // Changes far faster than 5 per second.
    ASSERT_TRUE(captureFlicker(f, sink, o, 1s, 5ms));
    std::lock_guard lock(sink.m);
    // At 5 fps, 1 s allows about 5 pictures plus the first and some timing slack, hence 3 to 8.
    EXPECT_LE(sink.samples.size(), 8u);
    EXPECT_GE(sink.samples.size(), 3u);
    for (std::size_t i = 1; i < sink.samples.size(); ++i) {
        // 195'000 µs is the 200'000 µs interval at 5 fps, less 5 ms of slack.
        EXPECT_GE(*sink.samples[i].presentationMicros - *sink.samples[i - 1].presentationMicros,
                  195'000);
    }

    Sink scaled;
    auto again = f.capture(scaled, o);
    EXPECT_EQ(again->outputWidth(), 160);
    EXPECT_EQ(again->outputHeight(), 120);
    again->startAndWait();
    ASSERT_TRUE(scaled.waitSamples(1));
    auto p = scaled.last().image;
    EXPECT_EQ(p->width(), 160);
    EXPECT_EQ(p->height(), 120);
    // Rows 30 and 90 of 120 fall in the white top half and the black bottom half, scaled from rows
    // 0-119 and 120-239.
    EXPECT_EQ(yuvAt(*p, 80, 30)[0], yuvOf(0xFFFFFF)[0]);
    EXPECT_EQ(yuvAt(*p, 80, 90)[0], yuvOf(0x000000)[0]);
}

// The runtime thins pictures with a FrameDecimator at the capture's own rate: none of the
// capture's pictures may come too soon for it (a turned-away picture is work thrown away, and
// the runtime then asks for yet another), whatever the cursor polls between wake-up and grab.
TEST(X11Capture, EveryPictureIsWithinTheFrameRateLimitAtItsRate) {
    Fixture f;
    Sink sink;
    sink.keepImages = false;
    CaptureOptions o;
    o.maxFPS = 30;
    ASSERT_TRUE(captureFlicker(f, sink, o, 1500ms, 3ms));
    std::lock_guard lock(sink.m);
    EXPECT_GE(sink.samples.size(), 3u);
    // A fresh decimator at the same rate must accept every presentation time in order; one
    // rejection means a picture came too soon.
    FrameDecimator decimator(o.maxFPS);
    for (const auto& sample : sink.samples) {
        EXPECT_TRUE(decimator.accept(sample.presentationSeconds()))
            << "picture at " << *sample.presentationMicros << " us";
    }
}

TEST(X11Capture, DrawsTheCursorWhenAsked) {
    Fixture f;
    f.paint.fill(0, 0, 320, 240, 0x808080);
    // The server's pointer starts at the centre of the screen, with the root window's cursor.
    auto capturedCentre = [&](bool cursor) {
        Sink sink;
        auto o = noCursor();
        o.showsCursor = cursor;
        auto capture = f.capture(sink, o);
        capture->startAndWait();
        EXPECT_TRUE(sink.waitSamples(1));
        auto p = sink.last().image;
        int differing = 0;
        // A 20x20 block around the centre (160,120), where the pointer starts.
        for (int y = 110; y < 130; ++y) {
            for (int x = 150; x < 170; ++x) {
                differing += yuvAt(*p, x, y)[0] != yuvOf(0x808080)[0];
            }
        }
        return differing;
    };
    EXPECT_EQ(capturedCentre(false), 0);
    // More than 10 differing luma values means a cursor was drawn over the grey.
    EXPECT_GT(capturedCentre(true), 10);
}

TEST(X11Capture, CapturesOneMonitorOfTheScreen) {
    Fixture f;
    // xrandr monitor geometry is width/mm x height/mm + x + y: left is 200x240 at 0,0, and right
    // is 120x100 at 200,40.
    f.x.setMonitor("left", "200/0x240/0+0+0", "screen");
    f.x.setMonitor("right", "120/0x100/0+200+40", "none");
    f.displays = x11Displays(f.x.display());
    ASSERT_EQ(f.displays.size(), 2u);
    f.paint.fill(0, 0, 320, 240, 0x000000);
    f.paint.fill(200, 40, 120, 100, 0xFFFFFF);
    Sink sink;
    auto capture = f.capture(sink, noCursor(), 1);
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    auto p = sink.last().image;
    EXPECT_EQ(p->width(), 120);
    EXPECT_EQ(p->height(), 100);
    // Picture corners (0,0) and (119,99) are screen (200,40) and (319,139), both inside the white
    // fill.
    EXPECT_EQ(yuvAt(*p, 0, 0), yuvOf(0xFFFFFF));
    EXPECT_EQ(yuvAt(*p, 119, 99), yuvOf(0xFFFFFF));
    // Drawing on the other monitor is no change of this one.
    f.paint.fill(10, 10, 50, 50, 0xFF0000);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink.count(), 1u);
    // Screen 210,50 is (10,10) on the right monitor, so picture point (15,15) falls inside the red
    // square.
    f.paint.fill(210, 50, 10, 10, 0xFF0000);
    ASSERT_TRUE(sink.waitSamples(2));
    EXPECT_EQ(yuvAt(*sink.last().image, 15, 15), yuvOf(0xFF0000));
}

// A monitor that is gone fails the stream; one that changes size or place (a new resolution)
// ends it with its new geometry, for the owner to start again at that size.
TEST(X11Capture, MonitorChangingUnderTheCapture) {
    struct Place {
        int x, y, w, h;
    };
    struct Case {
        const char* what;
        std::function<void(const test::Xvfb&)> change;
        std::optional<Place> now;  // none: gone
        int display = 1;
    };
    // The two monitor cases use display 1 (Case's default); the screen resize uses display 0,
    // since no monitors are set up there.
    const Case cases[] = {
        {"vanishes", [](const test::Xvfb& x) { x.deleteMonitor("right"); }, std::nullopt},
        {"changes size",
         [](const test::Xvfb& x) {
             x.deleteMonitor("right");
             x.setMonitor("right", "100/0x100/0+200+40", "none");
         },
         Place{200, 40, 100, 100}},
        {"new resolution", [](const test::Xvfb& x) { x.setScreenSize(160, 120); },
         Place{0, 0, 160, 120}, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.display == 1) {
            f.x.setMonitor("left", "200/0x240/0+0+0", "screen");
            f.x.setMonitor("right", "120/0x100/0+200+40", "none");
            f.displays = x11Displays(f.x.display());
        }
        Sink sink;
        auto capture = f.capture(sink, noCursor(), c.display);
        capture->startAndWait();
        ASSERT_TRUE(sink.waitSamples(1)) << c.what;
        c.change(f.x);
        ASSERT_TRUE(sink.waitFailure()) << c.what;
        try {
            std::rethrow_exception(sink.failures.at(0));
        } catch (const CaptureError& e) {
            if (!c.now) {
                EXPECT_EQ(e.kind(), CaptureError::Case::streamFailed) << c.what;
            } else {
                ASSERT_EQ(e.kind(), CaptureError::Case::resized) << c.what;
                ASSERT_TRUE(e.display()) << c.what;
                // Expected is the old DisplayInfo with only the origin and both pixel and point
                // sizes replaced; e.g. right shrinks from 120 to 100 wide in the same place.
                auto expected = f.displays.at(std::size_t(c.display));
                expected.originX = c.now->x;
                expected.originY = c.now->y;
                expected.pixelWidth = expected.pointWidth = c.now->w;
                expected.pixelHeight = expected.pointHeight = c.now->h;
                EXPECT_EQ(*e.display(), expected) << c.what;
            }
        }
        capture->stop();
    }
}

TEST(X11Capture, StartErrors) {
    Fixture f;
    auto startError = [](const std::shared_ptr<ScreenCapture>& capture) {
        try {
            capture->startAndWait();
        } catch (const CaptureError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "started";
        // A value to return after the failure is recorded, since the lambda must return a kind.
        return CaptureError::Case::streamFailed;
    };
    Sink sink;
    auto gone = f.displays[0];
    // An id and display id that no monitor has; start must refuse them as unknownDisplay(4) before
    // any picture.
    gone.id = 4;
    gone.cgDisplayID = 12345;
    try {
        makeX11ScreenCapture(gone, noCursor(), sink.onSample(), sink.onFailure(), f.x.display())
            ->startAndWait();
        ADD_FAILURE() << "started";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e, CaptureError::unknownDisplay(4));
    }
    // A display name with no server behind it must give noDisplay.
    EXPECT_EQ(startError(makeX11ScreenCapture(f.displays[0], noCursor(), sink.onSample(),
                                           sink.onFailure(), ":65000")),
              CaptureError::Case::noDisplay);

    test::Xvfb secured(securedSmall());
    auto untrusted = secured.makeUntrustedAuthFile();
    // XAUTHORITY is process-wide, so it points at the untrusted cookie only around this start,
    // then is restored, or unset if it was unset.
    const char* previous = std::getenv("XAUTHORITY");
    std::string saved = previous ? previous : "";
    setenv("XAUTHORITY", untrusted.c_str(), 1);
    EXPECT_EQ(startError(makeX11ScreenCapture(f.displays[0], noCursor(), sink.onSample(),
                                           sink.onFailure(), secured.display())),
              CaptureError::Case::screenRecordingDenied);
    if (previous) {
        setenv("XAUTHORITY", saved.c_str(), 1);
    } else {
        unsetenv("XAUTHORITY");
    }
    EXPECT_TRUE(sink.samples.empty());
    EXPECT_TRUE(sink.failures.empty());
}

TEST(X11Capture, BrokenConnectionIsAStreamFailure) {
    // Held in a unique_ptr so the server can be destroyed in the middle of the test.
    auto x = std::make_unique<test::Xvfb>(small());
    auto displays = x11Displays(x->display());
    Sink sink;
    auto capture =
        makeX11ScreenCapture(displays[0], noCursor(), sink.onSample(), sink.onFailure(), x->display());
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    x.reset();  // the server goes away
    ASSERT_TRUE(sink.waitFailure());
    EXPECT_EQ(errorCase(sink.failures.at(0)), CaptureError::Case::streamFailed);
    capture->stop();
}

TEST(X11Capture, HeldPicturesThrottleTheCapture) {
    Fixture f;
    Sink sink;  // keeps every image
    auto o = noCursor(60);
    // With queueDepth 2 and the sink keeping every image, the third change cannot be delivered
    // while both pictures are held.
    o.queueDepth = 2;
    auto capture = f.capture(sink, o);
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    f.paint.fill(0, 0, 10, 10, 0xFF0000);
    ASSERT_TRUE(sink.waitSamples(2));
    f.paint.fill(0, 0, 10, 10, 0x00FF00);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), 2u) << "both pictures are still held";
    {
        std::lock_guard lock(sink.m);
        // Clearing drops the held images, which lets the pending change through.
        sink.samples.clear();
    }
    ASSERT_TRUE(sink.waitSamples(1));
    // The delivered picture shows the latest colour, green.
    EXPECT_EQ(yuvAt(*sink.last().image, 5, 5), yuvOf(0x00FF00));
}

// A server that stops answering does not hold the stop: the round trip under way is ended.
TEST(X11Capture, StopIsPromptWhenTheServerDoesNotAnswer) {
    Fixture f;
    Sink sink;
    auto capture = f.capture(sink, noCursor());
    capture->startAndWait();
    ASSERT_TRUE(sink.waitSamples(1));
    f.x.pause(true);
    std::this_thread::sleep_for(1500ms);  // past the slow check's round trips, which now wait
    // Stop runs on another thread, so a hang shows up as a missed 5 s wait, not a stuck test.
    auto stopped = std::async(std::launch::async, [&] { capture->stop(); });
    bool prompt = stopped.wait_for(5s) == std::future_status::ready;
    // Resumed before the final wait, so the test ends even when stop was slow.
    f.x.pause(false);
    stopped.wait();
    EXPECT_TRUE(prompt);
    std::lock_guard lock(sink.m);
    EXPECT_TRUE(sink.failures.empty()) << "a stop is not a failure";
}

TEST(X11Capture, StopIsPromptFromAnyThreadAndRaces) {
    Fixture f;
    // Even runs stop while the capture starts, odd ones once it idles on a still screen: a stop
    // that waited for the capture's own timers would take about a second each time. One slow
    // stop is let pass: this machine freezes for tenths of a second at times.
    int slow = 0;
    for (int i = 0; i < 6; ++i) {
        Sink sink;
        auto capture = f.capture(sink, noCursor());
        // Starts without waiting, so even runs stop while the start is still under way.
        capture->start([](ErrorPtr) {});
        if (i % 2) {
            ASSERT_TRUE(sink.waitSamples(1));
            std::this_thread::sleep_for(20ms);
        }
        auto t0 = std::chrono::steady_clock::now();
        capture->stop();
        // The bool adds 1 for each stop that took over 500 ms.
        slow += std::chrono::steady_clock::now() - t0 > 500ms;
        auto n = sink.count();
        std::this_thread::sleep_for(50ms);
        // Nothing may be delivered after stop has returned.
        EXPECT_EQ(sink.count(), n) << "nothing after stop";
    }
    EXPECT_LE(slow, 1);
    // Stopped from its own delivery.
    std::shared_ptr<ScreenCapture> capture;
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    capture = makeX11ScreenCapture(
        f.displays[0], noCursor(),
        [&](const CapturedSample&) {
            // The callback takes its own copy, read under m because the test thread writes
            // capture, and that copy keeps the capture alive while it stops itself from inside its
            // own delivery.
            std::shared_ptr<ScreenCapture> self;
            {
                std::lock_guard lock(m);
                self = capture;
            }
            self->stop();
            std::lock_guard lock(m);
            stopped = true;
            cv.notify_all();
        },
        [](ErrorPtr) {}, f.x.display());
    std::shared_ptr<ScreenCapture> keep;
    {
        std::lock_guard lock(m);
        keep = capture;
    }
    keep->startAndWait();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return stopped; }));
    // m is still held here, so no callback can be reading capture while it is released.
    capture.reset();
}

TEST(X11Capture, CapturedPicturesEncodeAndDecode) {
    Fixture f;
    f.paint.fill(0, 0, 320, 240, 0x204060);
    std::mutex m;
    std::vector<EncodedSample> encoded;
    auto encoder = makeH264Encoder({320, 240, 2'000'000, 30}, [&](const EncodedSample& s) {
        std::lock_guard lock(m);
        encoded.push_back(s);
    });
    std::vector<std::shared_ptr<const I420Picture>> inputs;
    Sink sink;
    auto capture = makeX11ScreenCapture(
        f.displays[0], noCursor(),
        [&](const CapturedSample& s) {
            // Each picture is encoded and also copied, so inputs[i] is the picture behind
            // encoded[i].
            encoder->encode(s);
            std::lock_guard lock(m);
            inputs.push_back(std::make_shared<I420Picture>(*s.image));
        },
        sink.onFailure(), f.x.display());
    capture->startAndWait();
    for (int i = 0; i < 6; ++i) {
        f.paint.fill(20 + i * 30, 50, 25, 100, 0xF0E0D0);
        std::this_thread::sleep_for(60ms);
    }
    // A keyframe request followed by a picture request makes the last encoded sample a keyframe,
    // as checked below.
    encoder->requestKeyframe();
    capture->requestPicture();
    std::this_thread::sleep_for(200ms);
    capture->stop();
    encoder->finish();

    std::lock_guard lock(m);
    ASSERT_GE(encoded.size(), 3u);
    // One encoded sample per captured picture, so the indexes line up.
    ASSERT_EQ(encoded.size(), inputs.size());
    test::H264Decoder decoder(*encoder->avcc());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        auto d = decoder.decode(encoded[i].data);
        ASSERT_TRUE(d) << i;
        EXPECT_EQ(d->width, 320);
        // Only the first sample and the requested last one are keyframes.
        EXPECT_EQ(d->keyFrame, i == 0 || i + 1 == encoded.size()) << i;
        // Decoded luma must be within 30 dB PSNR of the captured input.
        EXPECT_GT(test::psnr(d->y.data(), inputs[i]->dataY(), d->y.size()), 30.0) << i;
    }
}

}  // namespace
}  // namespace vazodizovo
