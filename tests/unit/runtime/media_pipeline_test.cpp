/*
 * Drives MediaPipeline end to end with fakes for capture, encoder, link and statistics. Pictures
 * from a fake capture pass a rate thinning step and a back-pressure check, go to a fake H.264
 * encoder, and reach FakeLink as one mediaConfig followed by droppable video messages. The fixture
 * wires every Parts hook to record what the pipeline does under one mutex: encoders made, events
 * presented, pointer geometries and deferred async tasks. Time comes from an integer microsecond
 * clock that deliver() advances. Each test calls build(), or creates its own pipeline, before
 * using it.
 */
#include "core/runtime/media_pipeline.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/media/capture_error.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/support/base64url.hpp"
#include "tests/support/fake_capture.hpp"
#include "tests/support/fake_encoder.hpp"

namespace vazodizovo {
namespace {

using test::FakeCaptureFactory;
using test::FakeH264Encoder;
using test::FakeScreenCapture;

// droppable records which send path was used: true for sendSecureDroppable and false for
// sendSecure. Tests use it to check that mediaConfig is sent reliably and video is not.
struct SentFrame {
    MsgType type;
    Bytes plain;
    bool droppable;
};

// All state sits behind one mutex, so the accessors return consistent copies. script() arms
// counted failures: the next N video sends are refused or throw, or the next N mediaConfig sends
// throw.
class FakeLink : public MediaLink {
  public:
    void sendSecure(MsgType type, std::uint8_t, ByteView plain) override {
        std::lock_guard lock(mutex_);
        // Only mediaConfig sends count down failMediaConfig. A throwing send records nothing, so
        // the retry test sees an empty sent list.
        if (failMediaConfig > 0 && type == MsgType::mediaConfig) {
            --failMediaConfig;
            throw std::runtime_error("envoi refusé");
        }
        sent_.push_back({type, Bytes(plain.begin(), plain.end()), false});
    }
    // A scripted throw is used up before a refusal, so arming both makes the first call throw and
    // the next return false. A refused send returns false and records nothing, which stands for a
    // frame dropped under back-pressure.
    bool sendSecureDroppable(MsgType type, std::uint8_t, ByteView plain) override {
        std::lock_guard lock(mutex_);
        if (throwVideo > 0) {
            --throwVideo;
            throw std::runtime_error("vidéo refusée");
        }
        if (refuseVideo > 0) {
            --refuseVideo;
            return false;
        }
        sent_.push_back({type, Bytes(plain.begin(), plain.end()), true});
        return true;
    }
    // The pipeline reads this queued-byte figure to decide back-pressure and rate. Tests move it
    // only through setPending.
    std::int64_t pendingSendBytes() const override {
        std::lock_guard lock(mutex_);
        return pending;
    }
    // Records the cause instead of closing anything, so tests can count closes and rethrow the
    // stored exception to check its kind.
    void close(ErrorPtr cause) override {
        std::lock_guard lock(mutex_);
        closes_.push_back(cause);
    }

    std::vector<SentFrame> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Works on the copy returned by sent(), so the lock is held only inside that call.
    std::vector<MsgType> types() const {
        std::vector<MsgType> out;
        for (const auto& f : sent()) {
            out.push_back(f.type);
        }
        return out;
    }
    std::vector<ErrorPtr> closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    void setPending(std::int64_t bytes) {
        std::lock_guard lock(mutex_);
        pending = bytes;
    }
    // Each counter is used up one call at a time, so a value of 1 affects exactly one later send
    // of that kind.
    void script(int refuse, int throwing, int failConfig) {
        std::lock_guard lock(mutex_);
        refuseVideo = refuse;
        throwVideo = throwing;
        failMediaConfig = failConfig;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<SentFrame> sent_;
    std::vector<ErrorPtr> closes_;
    std::int64_t pending = 0;
    int refuseVideo = 0;
    int throwVideo = 0;
    int failMediaConfig = 0;
};

// Counters are atomics, so tests read them directly without a lock.
class FakeStats : public MediaStats {
  public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void recordFrame(std::int64_t bytes) override {
        ++frames;
        // this-> picks the member, because the parameter has the same name.
        this->bytes += bytes;
    }
    void recordDropped(std::int64_t count) override { dropped += count; }
    std::atomic<int> starts{0}, stops{0}, frames{0};
    std::atomic<std::int64_t> bytes{0}, dropped{0};
};

// Point size is pixel size divided by scale, so 2880x1800 at scale 2.0 gives 1440x900 points.
// cgDisplayID is id plus 100, so it never equals id. originY keeps its default unless a test sets
// it.
DisplayInfo display(int id, int w, int h, std::string name, int originX = 0, double scale = 1.0) {
    DisplayInfo d;
    d.id = id;
    d.cgDisplayID = 100 + id;
    d.pixelWidth = w;
    d.pixelHeight = h;
    d.pointWidth = static_cast<int>(w / scale);
    d.pointHeight = static_cast<int>(h / scale);
    d.originX = originX;
    d.scale = scale;
    d.name = std::move(name);
    return d;
}

// Keeps, in order, only the events holding alternative T, so a test can count or compare one kind
// of event.
template <class T>
std::vector<T> eventsOf(const std::vector<SessionEvent>& all) {
    std::vector<T> out;
    for (const auto& e : all) {
        if (auto p = std::get_if<T>(&e)) {
            out.push_back(*p);
        }
    }
    return out;
}

class MediaPipelineTest : public ::testing::Test {
  public:
    // Calling build again replaces the pipeline while keeping the recorded encoders, events and
    // geometries. The last Config value becomes the encoder's maxBitrate, as
    // FirstPictureIsAnnouncedByOneMediaConfig shows with 4000000.
    void build(std::vector<DisplayInfo> displays, int initial = 0, int maxWidth = 1920,
               int maxFPS = 30) {
        MediaPipeline::Config config{std::move(displays), initial, maxWidth, maxFPS, 4000000};
        MediaPipeline::Parts parts;
        // The lambda reads encoderError and script through this when it runs. Whatever a test sets
        // before a start therefore applies to every encoder made, including those made on later
        // restarts.
        parts.makeEncoder = [this](H264Encoder::Settings settings,
                                   H264Encoder::SampleHandler onSample) {
            // Throwing here models an encoder that cannot be created. start() then reports
            // Case::encoder and makes no capture.
            if (encoderError) {
                std::rethrow_exception(encoderError);
            }
            auto e = std::make_shared<FakeH264Encoder>(settings, std::move(onSample), script);
            std::lock_guard lock(mutex);
            encoders.push_back(e);
            return std::shared_ptr<H264Encoder>(e);
        };
        parts.makeCapture = captures.factory();
        parts.link = link;
        parts.stats = stats;
        // The clock is kept in integer microseconds and passed to the pipeline in seconds, so
        // 1'000'000 becomes 1.0.
        parts.clock = [this] { return double(clock) / 1e6; };
        parts.present = [this](const SessionEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
        parts.setGeometry = [this](const PointerGeometry& g) {
            std::lock_guard lock(mutex);
            geometries.push_back(g);
        };
        // With deferStops unset every task runs inline, so work handed to runAsync finishes before
        // the pipeline call returns. With it set, tasks wait in deferred until the test runs them,
        // and old captures keep delivering.
        parts.runAsync = [this](std::function<void()> task) {
            if (deferStops) {
                std::lock_guard lock(mutex);
                deferred.push_back(std::move(task));
            } else {
                task();
            }
        };
        pipeline = MediaPipeline::create(std::move(config), std::move(parts));
    }

    // Returns null until some start has made an encoder.
    std::shared_ptr<FakeH264Encoder> lastEncoder() {
        std::lock_guard lock(mutex);
        return encoders.empty() ? nullptr : encoders.back();
    }
    std::vector<SessionEvent> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Delivers pictures 100 ms apart (accepted at any rate ceiling of 10 or more).
    void deliver(int count) {
        for (int i = 0; i < count; ++i) {
            // Always feeds the newest capture, so after a restart deliver drives the new stream
            // and never the old one.
            captures.last()->deliver(clock);
            clock += 100'000;
        }
    }

    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
    FakeCaptureFactory captures;
    test::FakeEncoderScript script;
    ErrorPtr encoderError;
    bool deferStops = false;
    // Starts at one second, so the first picture's ptsMicros is 1'000'000.
    std::int64_t clock = 1'000'000;

    std::mutex mutex;
    std::vector<std::shared_ptr<FakeH264Encoder>> encoders;
    std::vector<SessionEvent> events;
    std::vector<PointerGeometry> geometries;
    std::deque<std::function<void()>> deferred;
    std::shared_ptr<MediaPipeline> pipeline;
};

// A display no wider than maxWidth keeps its size, rounded down to even. A wider one gets width
// maxWidth and a proportional height, rounded to the nearest value and then down to even. For
// example, 2000x1001 gives 1001 × 1920 / 2000 = 960.96, which rounds to 961 and then to 960.
TEST(MediaPipelineOutputSize, FollowsTheDisplayUpToTheWidestPicture) {
    struct Case {
        int w, h, maxWidth, outW, outH;
    } cases[] = {
        {2880, 1800, 1920, 1920, 1200},  // scaled down, proportions kept
        {1366, 768, 1920, 1366, 768},    // narrow enough: as it is
        {1001, 751, 1920, 1000, 750},    // odd sizes rounded down to even
        {3840, 2161, 1920, 1920, 1080},  // 1080.48 rounds to 1080
        {2000, 1001, 1920, 1920, 960},   // 960.96 rounds to 961, then down to even
        {1920, 1080, 1920, 1920, 1080},  // exactly the limit: not scaled
    };
    for (const auto& c : cases) {
        auto size = MediaPipeline::outputSize(display(0, c.w, c.h, "d"), c.maxWidth);
        EXPECT_EQ(size, (OutputSize{c.outW, c.outH})) << c.w << "x" << c.h;
    }
}

TEST_F(MediaPipelineTest, FirstPictureIsAnnouncedByOneMediaConfig) {
    build({display(0, 2880, 1800, "Écran intégré", 0, 2.0)});
    // start() reports success here; the capture itself is started through runAsync, which runs
    // inline in this fixture.
    ASSERT_TRUE(pipeline->start().isStarted());
    auto capture = captures.last();
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->started());
    EXPECT_EQ(capture->options(), (CaptureOptions{30, 1920, 1200, true, 5}));
    EXPECT_EQ(lastEncoder()->settings(), (H264Encoder::Settings{1920, 1200, 4000000, 30}));

    deliver(3);
    // Three pictures produce a single mediaConfig, and it comes before any video.
    ASSERT_EQ(link->types(), (std::vector<MsgType>{MsgType::mediaConfig, MsgType::video,
                                                   MsgType::video, MsgType::video}));
    auto sent = link->sent();
    EXPECT_FALSE(sent[0].droppable);
    auto config = ProtoJSON::decode<MediaConfigPayload>(sent[0].plain);
    EXPECT_EQ(config.codec, "avc1.4D0028");
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1200);
    EXPECT_EQ(config.scale, 2.0);
    EXPECT_EQ(config.display, 0);
    // The avcc field is base64url text of the encoder's description. It is decoded strictly so the
    // bytes can be compared exactly.
    EXPECT_EQ(base64url::decodeStrict(config.avcc), lastEncoder()->avcc());

    auto first = VideoSample::decode(sent[1].plain);
    EXPECT_TRUE(sent[1].droppable);
    EXPECT_TRUE(first.isKeyframe);
    // The presentation time is the capture time in microseconds; the first picture was delivered
    // at clock 1'000'000.
    EXPECT_EQ(first.ptsMicros, 1'000'000u);
    EXPECT_FALSE(VideoSample::decode(sent[2].plain).isKeyframe);

    EXPECT_EQ(stats->starts, 1);
    EXPECT_EQ(stats->frames, 3);
    // Only video payloads are counted in bytes; the mediaConfig message is not.
    EXPECT_EQ(stats->bytes,
              std::int64_t(sent[1].plain.size() + sent[2].plain.size() + sent[3].plain.size()));
    EXPECT_EQ(stats->dropped, 0);

    auto ev = seen();
    ASSERT_EQ(eventsOf<events::CaptureStarted>(ev).size(), 1u);
    EXPECT_EQ(eventsOf<events::CaptureStarted>(ev)[0],
              (events::CaptureStarted{"Écran intégré", 1920, 1200}));
    ASSERT_EQ(eventsOf<events::MediaConfigSent>(ev).size(), 1u);
    EXPECT_EQ(eventsOf<events::MediaConfigSent>(ev)[0].codec, "avc1.4D0028");
    EXPECT_EQ(eventsOf<events::MediaConfigSent>(ev)[0].avccBytes,
              std::int64_t(lastEncoder()->avcc()->size()));
    ASSERT_EQ(geometries.size(), 1u);
    // Geometry is in points: 2880x1800 pixels at scale 2 gives 1440x900, at the display's origin
    // 0,0.
    EXPECT_EQ(geometries[0], (PointerGeometry{1440, 900, 0, 0}));
}

TEST_F(MediaPipelineTest, InitialDisplayFallsBackToTheFirst) {
    // Initial id 7 matches no display, so the first listed one is used. Create with an empty
    // display list throws invalid_argument.
    build({display(0, 800, 600, "A"), display(1, 1024, 768, "B")}, 7);
    EXPECT_EQ(pipeline->currentDisplay().id, 0);
    build({display(0, 800, 600, "A"), display(1, 1024, 768, "B")}, 1);
    EXPECT_EQ(pipeline->currentDisplay().id, 1);
    EXPECT_THROW(MediaPipeline::create({}, {}), std::invalid_argument);
}

TEST_F(MediaPipelineTest, DisplayChangeRestartsWithItsOwnMediaConfig) {
    build({display(0, 800, 600, "Écran externe 1"), display(1, 1024, 768, "Écran externe 2", 800)});
    ASSERT_TRUE(pipeline->start().isStarted());
    deliver(2);
    auto first = captures.last();
    auto gen = pipeline->generation();

    // The old capture and encoder end and new ones start for display 1. The generation rises once
    // for the stop and once for the start.
    pipeline->changeDisplay(1);
    EXPECT_TRUE(first->stopped());
    EXPECT_EQ(lastEncoder()->settings().width, 1024);
    EXPECT_EQ(encoders.front()->sessionsClosed(), 1);  // the old encoder was finished
    EXPECT_EQ(pipeline->generation(), gen + 2);        // one stop, one start
    deliver(2);
    auto types = link->types();
    ASSERT_EQ(types, (std::vector<MsgType>{MsgType::mediaConfig, MsgType::video, MsgType::video,
                                           MsgType::mediaConfig, MsgType::video, MsgType::video}));
    auto config = ProtoJSON::decode<MediaConfigPayload>(link->sent()[3].plain);
    EXPECT_EQ(config.display, 1);
    EXPECT_EQ(config.width, 1024);
    EXPECT_TRUE(VideoSample::decode(link->sent()[4].plain).isKeyframe);
    // Display 1's origin of 800 carries into the geometry, placing pointer positions on the second
    // screen.
    EXPECT_EQ(geometries.back(), (PointerGeometry{1024, 768, 800, 0}));
    EXPECT_EQ(eventsOf<events::DisplayChanged>(seen()),
              (std::vector<events::DisplayChanged>{{"Écran externe 2"}}));

    // The display already shared: restarted all the same.
    pipeline->changeDisplay(1);
    // The restart sends its own mediaConfig on the next picture, at index 6 after the six earlier
    // messages.
    deliver(1);
    EXPECT_EQ(link->types().size(), 8u);
    EXPECT_EQ(link->types()[6], MsgType::mediaConfig);

    // Unknown: reported, and the stream goes on untouched.
    auto running = captures.last();
    // Id 9 is unknown, so the only effect is an UnknownDisplay event; the running capture is
    // neither stopped nor replaced.
    pipeline->changeDisplay(9);
    EXPECT_EQ(eventsOf<events::UnknownDisplay>(seen()), (std::vector<events::UnknownDisplay>{{9}}));
    EXPECT_FALSE(running->stopped());
    EXPECT_EQ(captures.last(), running);
    deliver(1);
    EXPECT_EQ(link->types().back(), MsgType::video);
    EXPECT_TRUE(link->closes().empty());
}

// The shared display changes size (or place) under the capture: the stream starts again at the
// new size with a MEDIA_CONFIG of its own, the pointer follows, and the session goes on; only a
// capture that fails otherwise (the display is gone) ends it.
TEST_F(MediaPipelineTest, ResizedDisplayRestartsTheStreamAtItsNewSize) {
    build({display(0, 800, 600, "Écran externe 1"), display(1, 1024, 768, "Écran externe 2", 800)},
          1);
    ASSERT_TRUE(pipeline->start().isStarted());
    deliver(1);
    auto first = captures.last();

    auto resized = display(1, 1280, 720, "Écran externe 2", 800);
    resized.originY = 40;
    // A resize error carries the display's new DisplayInfo. The pipeline restarts with that info
    // instead of closing the link.
    first->fail(std::make_exception_ptr(CaptureError::resized(resized)));
    EXPECT_TRUE(link->closes().empty());
    EXPECT_TRUE(first->stopped());
    ASSERT_NE(captures.last(), first);
    EXPECT_EQ(captures.last()->display(), resized);
    EXPECT_EQ(lastEncoder()->settings().width, 1280);
    EXPECT_EQ(lastEncoder()->settings().height, 720);
    // The originY of 40 set on the resized info reaches the geometry, so a change of place also
    // moves the pointer mapping.
    EXPECT_EQ(geometries.back(), (PointerGeometry{1280, 720, 800, 40}));
    EXPECT_EQ(pipeline->currentDisplay(), resized);
    // The resized info replaces the stored entry, which is why a later changeDisplay(1) gets width
    // 1280.
    EXPECT_EQ(pipeline->displays()[1], resized);
    deliver(1);
    ASSERT_EQ(link->types(), (std::vector<MsgType>{MsgType::mediaConfig, MsgType::video,
                                                   MsgType::mediaConfig, MsgType::video}));
    auto config = ProtoJSON::decode<MediaConfigPayload>(link->sent()[2].plain);
    EXPECT_EQ(std::pair(config.width, config.height),
              std::pair(std::int64_t{1280}, std::int64_t{720}));
    EXPECT_EQ(config.display, 1);
    EXPECT_TRUE(VideoSample::decode(link->sent()[3].plain).isKeyframe);

    // A later change to that display uses what it is now.
    pipeline->changeDisplay(1);
    EXPECT_EQ(lastEncoder()->settings().width, 1280);

    // Gone: the session ends.
    captures.last()->fail(
        std::make_exception_ptr(CaptureError::streamFailed("l'écran partagé a disparu")));
    // streamFailed is not a resize, so the current pipeline closes the link exactly once.
    ASSERT_EQ(link->closes().size(), 1u);
}

TEST_F(MediaPipelineTest, StalePipelinesNeitherStreamNorEndTheSession) {
    deferStops = true;  // old captures go on delivering until the background stops them
    build({display(0, 800, 600, "A"), display(1, 640, 480, "B")});
    ASSERT_TRUE(pipeline->start().isStarted());
    auto old = captures.last();
    pipeline->changeDisplay(1);
    auto fresh = captures.last();
    ASSERT_NE(old, fresh);

    // The old capture still holds its handlers. Its picture is ignored because its generation is
    // no longer current, so it never reaches the 640x480 encoder.
    old->deliver(5'000'000);  // an 800x600 picture must not reach the 640x480 encoder
    EXPECT_TRUE(lastEncoder()->submitted().empty());
    EXPECT_TRUE(link->sent().empty());
    // A failure from a stale capture leaves the session open.
    old->fail(std::make_exception_ptr(CaptureError::streamFailed("vieux flux")));
    EXPECT_TRUE(link->closes().empty());

    fresh->deliver(6'000'000);
    EXPECT_EQ(link->types(), (std::vector<MsgType>{MsgType::mediaConfig, MsgType::video}));

    // A stop makes even the fresh one stale.
    pipeline->stop();
    fresh->fail(std::make_exception_ptr(CaptureError::streamFailed("après l'arrêt")));
    EXPECT_TRUE(link->closes().empty());
    EXPECT_FALSE(pipeline->running());
    // One stop comes from changeDisplay and one from stop(), and each calls the stats stop.
    EXPECT_EQ(stats->stops, 2);
    // Running the queued tasks now carries out the capture stops that runAsync held back.
    for (auto& task : deferred) {
        task();
    }
    EXPECT_TRUE(old->stopped());
    EXPECT_TRUE(fresh->stopped());
}

TEST_F(MediaPipelineTest, FailuresOfTheCurrentPipelineCloseWithTheirCause) {
    struct Case {
        const char* name;
        std::function<void(MediaPipelineTest&)> act;
        MediaUnavailable::Case expected;
    } cases[] = {
        {"capture stream",
         [](MediaPipelineTest& t) {
             t.captures.last()->fail(std::make_exception_ptr(CaptureError::streamFailed("x")));
         },
         MediaUnavailable::Case::capture},
        {"encoder without description",
         [](MediaPipelineTest& t) {
             // No parameter sets at all: the encoder reports an unusable format.
             t.deliver(1);
         },
         MediaUnavailable::Case::format},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh link and script, so closes and sends from an earlier case are not
        // counted.
        link = std::make_shared<FakeLink>();
        script = {};
        if (c.expected == MediaUnavailable::Case::format) {
            // With no parameter sets and no description at creation, the first encoded picture
            // cannot produce a mediaConfig. The pipeline closes with Case::format.
            script.parameterSets = std::vector<Bytes>{};
            script.describedAtCreation = false;
        }
        build({display(0, 800, 600, "A")});
        ASSERT_TRUE(pipeline->start().isStarted()) << c.name;
        c.act(*this);
        auto closes = link->closes();
        ASSERT_EQ(closes.size(), 1u) << c.name;
        try {
            std::rethrow_exception(closes[0]);
        } catch (const MediaUnavailable& e) {
            EXPECT_EQ(e.kind(), c.expected) << c.name;
        }
        // Nothing reached the link in either case: no mediaConfig was sent, and video is never
        // sent before it.
        EXPECT_EQ(link->types(), std::vector<MsgType>{}) << c.name;
    }
}

TEST_F(MediaPipelineTest, CaptureThatCannotStartClosesTheSession) {
    // Every capture of this factory refuses to start.
    auto failing = captures.factory();
    MediaPipeline::Parts parts;
    parts.makeEncoder = [](H264Encoder::Settings s, H264Encoder::SampleHandler h) {
        return std::shared_ptr<H264Encoder>(std::make_shared<FakeH264Encoder>(s, std::move(h)));
    };
    parts.makeCapture = [failing](DisplayInfo d, CaptureOptions o, ScreenCapture::SampleHandler s,
                                  ScreenCapture::FailureHandler f) {
        // Reuses the fixture's factory so captures.last() still finds each capture, then arms its
        // start error.
        auto c = failing(std::move(d), std::move(o), std::move(s), std::move(f));
        std::static_pointer_cast<FakeScreenCapture>(c)->setStartError(
            std::make_exception_ptr(CaptureError::noDisplay()));
        return c;
    };
    parts.link = link;
    parts.runAsync = [](std::function<void()> t) { t(); };
    auto p = MediaPipeline::create({{display(0, 800, 600, "A")}, 0, 1920, 30, 4000000}, parts);
    // The start error arrives after start() has returned success, so it comes back as a close:
    // Case::capture wrapping the noDisplay error.
    EXPECT_TRUE(p->start().isStarted());  // the capture starts asynchronously
    ASSERT_EQ(link->closes().size(), 1u);
    try {
        std::rethrow_exception(link->closes()[0]);
    } catch (const MediaUnavailable& e) {
        EXPECT_EQ(e.kind(), MediaUnavailable::Case::capture);
        EXPECT_EQ(describeError(e.cause()), CaptureError::noDisplay().description());
    }
}

TEST_F(MediaPipelineTest, HeldCaptureStartReportsOnlyWhileCurrent) {
    auto factory = captures.factory();
    // Hold every start: the completion comes later, possibly after a stop.
    MediaPipeline::Parts parts;
    parts.makeEncoder = [](H264Encoder::Settings s, H264Encoder::SampleHandler h) {
        return std::shared_ptr<H264Encoder>(std::make_shared<FakeH264Encoder>(s, std::move(h)));
    };
    parts.makeCapture = [factory](DisplayInfo d, CaptureOptions o, ScreenCapture::SampleHandler s,
                                  ScreenCapture::FailureHandler f) {
        auto c = factory(std::move(d), std::move(o), std::move(s), std::move(f));
        // holdStart keeps each start pending until completeStart, and CaptureStarted is presented
        // only when a start completes without error.
        std::static_pointer_cast<FakeScreenCapture>(c)->holdStart();
        return c;
    };
    parts.link = link;
    parts.present = [this](const SessionEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    };
    parts.runAsync = [](std::function<void()> t) { t(); };
    auto p = MediaPipeline::create({{display(0, 800, 600, "A")}, 0, 1920, 30, 4000000}, parts);
    p->start();
    EXPECT_TRUE(eventsOf<events::CaptureStarted>(seen()).empty());
    captures.last()->completeStart();
    EXPECT_EQ(eventsOf<events::CaptureStarted>(seen()).size(), 1u);

    // This second start is stopped before it completes. Its late failure then belongs to a stale
    // generation and closes nothing.
    p->start();
    p->stop();
    captures.last()->completeStart(std::make_exception_ptr(CaptureError::noDisplay()));
    EXPECT_TRUE(link->closes().empty());  // the failure belongs to a stopped pipeline
    EXPECT_EQ(eventsOf<events::CaptureStarted>(seen()).size(), 1u);
}

TEST_F(MediaPipelineTest, EncoderThatCannotBeMadeLeavesMediaUnavailable) {
    // The encoder is made before any capture, so this error fails start() at once with
    // Case::encoder and no capture is made.
    encoderError = std::make_exception_ptr(EncoderError::sessionCreation(-3));
    build({display(0, 800, 600, "A")});
    auto result = pipeline->start();
    ASSERT_FALSE(result.isStarted());
    EXPECT_EQ(result.unavailable->kind(), MediaUnavailable::Case::encoder);
    EXPECT_TRUE(captures.made().empty());
    EXPECT_FALSE(pipeline->running());
}

TEST_F(MediaPipelineTest, BackPressureDropsPicturesBeforeEncoding) {
    build({display(0, 800, 600, "A")});
    pipeline->start();
    deliver(1);
    auto encoder = lastEncoder();
    ASSERT_EQ(encoder->submitted().size(), 1u);

    // One byte above backpressureLimitBytes, pictures are dropped before encoding. Each accepted
    // picture after the first encoded one counts as dropped.
    link->setPending(MediaLink::backpressureLimitBytes + 1);
    deliver(3);
    EXPECT_EQ(encoder->submitted().size(), 1u);  // never encoded
    // Every picture let through is dropped and counted (the rate control, seeing a link that
    // takes nothing, lets fewer through).
    EXPECT_GE(stats->dropped, 1);
    // framesAccepted also includes the one picture encoded before the link stalled, hence minus
    // one.
    EXPECT_EQ(stats->dropped, pipeline->framesAccepted() - 1);
    // A still screen must still show its last state once the link drains.
    EXPECT_EQ(captures.last()->pictureRequests(), 3);

    // At the hard limit the rate control has long turned pictures away: a megabyte waits
    // seconds at any rate this link has shown.
    link->setPending(MediaLink::backpressureLimitBytes);
    deliver(5);
    EXPECT_EQ(encoder->submitted().size(), 1u);
    EXPECT_EQ(stats->dropped, pipeline->framesAccepted() - 1);

    link->setPending(0);
    deliver(5);
    ASSERT_GE(encoder->submitted().size(), 2u);
    // Nothing was lost after encoding, so the stream goes on without a key frame.
    EXPECT_FALSE(encoder->submitted()[1].forcedKeyframe);
    EXPECT_EQ(link->types().back(), MsgType::video);
}

TEST_F(MediaPipelineTest, RateControlFitsTheEncoderToTheLinkUnderTheViewersCeilings) {
    build({display(0, 800, 600, "A")});
    pipeline->start();
    deliver(1);
    auto encoder = lastEncoder();
    // At 20000 bytes per picture and 30 pictures a second, output exceeds any bitrate used here,
    // so measured use matches each decision.
    encoder->setOutputBytes(20000);  // more than any rate here asks: the stream uses it all
    const auto atStart = encoder->settings();
    EXPECT_EQ(atStart.maxBitrate, 4000000);
    EXPECT_EQ(pipeline->rateDecision(), (RateDecision{4000000, 4000000, 30}));

    // A link that takes nothing: pictures are turned away, the encoder is lowered in place.
    link->setPending(100000);
    const auto droppedBefore = stats->dropped.load();
    deliver(20);
    // After the stall, no picture beyond the first reached the encoder.
    EXPECT_EQ(encoder->submitted().size(), 1u);
    EXPECT_EQ(stats->dropped - droppedBefore, pipeline->framesAccepted() - 1);
    const auto low = encoder->settings();
    // The decision as it stands, in the encoder (a link never measured is at most halved per
    // decision; a stalled one keeps its decision).
    const auto decided = pipeline->rateDecision();
    EXPECT_LT(low.maxBitrate, atStart.maxBitrate);
    EXPECT_EQ(low.maxBitrate, decided.bitrate);
    EXPECT_EQ(low.pictureRate, decided.fps);
    EXPECT_TRUE(low.constrained);
    EXPECT_LT(low.bufferBits, low.maxBitrate);  // a window shorter than a second
    EXPECT_EQ(low.width, atStart.width);        // same stream: no new MEDIA_CONFIG
    EXPECT_EQ(eventsOf<events::MediaConfigSent>(seen()).size(), 1u);

    // The viewer lowers its ceilings; the link drains: the rate climbs back up to them only.
    pipeline->changeQuality(1000000, 10);
    link->setPending(0);
    std::int64_t highest = 0;
    // Eighty pictures 100 ms apart give eight seconds for the rate to climb. The peak must equal
    // the new ceiling and never pass it.
    for (int i = 0; i < 80; ++i) {
        deliver(1);
        highest = std::max(highest, encoder->settings().maxBitrate);
    }
    EXPECT_EQ(highest, 1000000);
    EXPECT_EQ(pipeline->rateDecision(), (RateDecision{1000000, 1000000, 10}));
    // Once back at the ceiling, the buffer equals one second at that bitrate.
    EXPECT_EQ(encoder->settings().bufferBits, 1000000);
    EXPECT_EQ(eventsOf<events::MediaConfigSent>(seen()).size(), 1u);
}

TEST_F(MediaPipelineTest, LostEncodedPictureMakesTheNextOneAKeyFrame) {
    struct Case {
        const char* name;
        int refuse, throwing;
        bool reportsFailure;
    } cases[] = {
        {"refused for back-pressure", 1, 0, false},
        {"send failed", 0, 1, true},
    };
    for (const auto& c : cases) {
        link = std::make_shared<FakeLink>();
        stats = std::make_shared<FakeStats>();
        build({display(0, 800, 600, "A")});
        pipeline->start();
        deliver(2);
        // A refused send returns false and a failed one throws. In both cases the encoded picture
        // is lost, and the pipeline must recover with a key frame.
        link->script(c.refuse, c.throwing, 0);
        deliver(1);
        auto capture = captures.last();
        EXPECT_EQ(capture->pictureRequests(), 1) << c.name;  // even a still screen gives one
        deliver(1);
        auto submitted = lastEncoder()->submitted();
        // Four submissions: two before the loss, the lost one, and the forced key frame.
        ASSERT_EQ(submitted.size(), 4u) << c.name;
        EXPECT_FALSE(submitted[2].forcedKeyframe) << c.name;
        EXPECT_TRUE(submitted[3].forcedKeyframe) << c.name;
        auto sent = link->sent();
        ASSERT_EQ(sent.size(), 4u) << c.name;  // config + 2 + the key frame
        EXPECT_TRUE(VideoSample::decode(sent.back().plain).isKeyframe) << c.name;
        // dropped counts only the lost picture, and frames counts only the three that went out.
        EXPECT_EQ(stats->dropped, 1) << c.name;
        EXPECT_EQ(stats->frames, 3) << c.name;
        EXPECT_EQ(eventsOf<events::VideoSendFailed>(seen()).size(), c.reportsFailure ? 1u : 0u)
            << c.name;
        EXPECT_TRUE(link->closes().empty()) << c.name;
    }
}

TEST_F(MediaPipelineTest, MediaConfigIsRetriedAndNoVideoPrecedesIt) {
    build({display(0, 800, 600, "A")});
    // The first picture's mediaConfig throws, so its video is held back and counted as dropped.
    // The next picture tries the config again.
    link->script(0, 0, 1);
    pipeline->start();
    deliver(1);
    EXPECT_TRUE(link->sent().empty());
    EXPECT_EQ(eventsOf<events::MediaConfigFailed>(seen()).size(), 1u);
    EXPECT_EQ(stats->dropped, 1);
    deliver(1);
    EXPECT_EQ(link->types(), (std::vector<MsgType>{MsgType::mediaConfig, MsgType::video}));
    // The picture the viewer got first is a key frame.
    EXPECT_TRUE(VideoSample::decode(link->sent()[1].plain).isKeyframe);
    EXPECT_EQ(eventsOf<events::MediaConfigSent>(seen()).size(), 1u);
}

TEST_F(MediaPipelineTest, QualityChangeReachesEncoderAndDecimator) {
    build({display(0, 800, 600, "A")});
    pipeline->start();
    // A ceiling of 0 is kept as 0 in the encoder settings, and the thinning step then passes one
    // picture a second.
    pipeline->changeQuality(1500000, 0);
    EXPECT_EQ(pipeline->maxFPS(), 0);
    EXPECT_EQ(pipeline->maxBitrate(), 1500000);
    EXPECT_EQ(lastEncoder()->settings().maxBitrate, 1500000);
    EXPECT_EQ(lastEncoder()->settings().maxFPS, 0);
    EXPECT_EQ(eventsOf<events::QualityAdjusted>(seen()),
              (std::vector<events::QualityAdjusted>{{1500000, 0}}));

    // The decimator keeps one picture a second.
    auto capture = captures.last();
    // Pictures at 0, 1.0 and 2.1 s pass. The one at 0.5 s and the one at 0.999 s are within a
    // second of 0, and 1.6 s is within a second of 1.0.
    for (std::int64_t t : {0, 500'000, 999'000, 1'000'000, 1'600'000, 2'100'000}) {
        capture->deliver(10'000'000 + t);
    }
    EXPECT_EQ(lastEncoder()->submitted().size(), 3u);  // 0, 1.0 and 2.1 s

    // The next start uses the new values.
    pipeline->stop();
    // A change made while stopped is kept and used by the next start.
    pipeline->changeQuality(2000000, 12);
    pipeline->start();
    EXPECT_EQ(lastEncoder()->settings(), (H264Encoder::Settings{800, 600, 2000000, 12}));
    EXPECT_EQ(captures.last()->options().maxFPS, 12);
}

TEST_F(MediaPipelineTest, DecimatorThinsPicturesBeforeEncoding) {
    build({display(0, 800, 600, "A")});
    pipeline->start();
    auto capture = captures.last();
    // 100 pictures 10 ms apart at 30 fps: one in four is kept (33.3 ms, 2 % tolerance).
    for (int i = 0; i < 100; ++i) {
        // Pictures are 10 ms apart, so one passes every 40 ms: 0, 40, and so on up to 960 ms,
        // which is 25 pictures.
        capture->deliver(i * 10'000);
    }
    EXPECT_EQ(pipeline->framesAccepted(), 25);
    EXPECT_EQ(lastEncoder()->submitted().size(), 25u);
    EXPECT_EQ(stats->dropped, 0);
    // A picture without a time is always taken.
    CapturedSample untimed;
    untimed.image = std::make_shared<I420Picture>(800, 600);
    capture->deliver(untimed);
    EXPECT_EQ(pipeline->framesAccepted(), 26);
}

TEST_F(MediaPipelineTest, EncodingFailureIsCountedAndTheSessionGoesOn) {
    // Every submit fails with -12. Each picture then presents EncodingFailed and counts as
    // dropped, while the session stays open.
    script.submitStatus = -12;
    build({display(0, 800, 600, "A")});
    pipeline->start();
    deliver(2);
    auto failures = eventsOf<events::EncodingFailed>(seen());
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(describeError(failures[0].error), EncoderError::encodeFailed(-12).description());
    EXPECT_EQ(stats->dropped, 2);
    EXPECT_TRUE(link->closes().empty());
}

TEST_F(MediaPipelineTest, RefusedEncoderSettingsAreReported) {
    // The fake rejects the listed property names when the encoder is made, and the pipeline
    // reports all of them in one event.
    script.refusedAtCreation = {"RealTime"};
    build({display(0, 800, 600, "A")});
    pipeline->start();
    EXPECT_EQ(eventsOf<events::EncoderPropertiesRejected>(seen()),
              (std::vector<events::EncoderPropertiesRejected>{{{"RealTime"}}}));
}

TEST_F(MediaPipelineTest, OversizePictureIsCountedAndRecovered) {
    build({display(0, 800, 600, "A")});
    pipeline->start();
    deliver(1);
    // One byte over maxSampleBytes: the sample is dropped, counted and reported, and one picture
    // is requested, so the next submission is a forced key frame.
    lastEncoder()->setOutputBytes(H264Encoder::maxSampleBytes + 1);
    deliver(1);
    EXPECT_EQ(eventsOf<events::OversizeSampleDropped>(seen()),
              (std::vector<events::OversizeSampleDropped>{
                  {std::int64_t(H264Encoder::maxSampleBytes + 1), 2000000}}));
    EXPECT_EQ(stats->dropped, 1);
    EXPECT_EQ(captures.last()->pictureRequests(), 1);
    lastEncoder()->setOutputBytes(100);
    deliver(1);
    EXPECT_TRUE(lastEncoder()->submitted().back().forcedKeyframe);
}

TEST_F(MediaPipelineTest, KeyframeRequestAsksForAPictureToo) {
    build({display(0, 800, 600, "A")});
    // With nothing running, the request makes no capture and queues nothing, as the later start
    // shows.
    pipeline->requestKeyframe();  // nothing running: nothing happens
    EXPECT_TRUE(captures.made().empty());
    pipeline->start();
    deliver(1);
    // While running, the request forces the next submission to be a key frame and asks the capture
    // for a picture, so a still screen still produces one.
    pipeline->requestKeyframe();
    EXPECT_EQ(captures.last()->pictureRequests(), 1);
    deliver(1);
    EXPECT_TRUE(lastEncoder()->submitted().back().forcedKeyframe);
}

TEST_F(MediaPipelineTest, StopEndsTheStreamAndEveryStartIsANewGeneration) {
    build({display(0, 800, 600, "A")});
    pipeline->stop();  // nothing running: only the generation and the reporter move
    EXPECT_EQ(pipeline->generation(), 1u);
    EXPECT_EQ(stats->stops, 1);
    pipeline->start();
    EXPECT_EQ(pipeline->generation(), 2u);
    EXPECT_TRUE(pipeline->running());
    auto capture = captures.last();
    auto encoder = lastEncoder();
    pipeline->stop();
    EXPECT_EQ(pipeline->generation(), 3u);
    EXPECT_TRUE(capture->stopped());
    EXPECT_EQ(encoder->sessionsClosed(), 1);
    EXPECT_FALSE(pipeline->running());
    // The stopped capture's picture goes nowhere, and the link stays empty.
    capture->deliver(1);  // stopped: nothing
    EXPECT_TRUE(link->sent().empty());
}

}  // namespace
}  // namespace vazodizovo
