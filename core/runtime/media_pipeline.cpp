// One stream's life under one lock: its start and restarts (display, size, capture failures), the
// path of each picture from capture through encoding to the tunnel, and the rate control that
// steers that path. These share the generation and the parts they hand off, so they stay in one
// file rather than being split across files that would each reach into the same state.
#include "core/runtime/media_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/media/capture_error.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/protocol/proto_json.hpp"
#include "core/support/base64url.hpp"

namespace vazodizovo {
namespace {

// Said when the encoder has no codec string of its own.
constexpr const char* fallbackCodec = "avc1.4D0028";

// Saturates instead of wrapping, so 5000000000 becomes 2147483647.
int clampToInt(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

// Falls back to the first display when no id matches; front() needs a non-empty list, which the
// constructor checks before calling this.
DisplayInfo pickDisplay(const std::vector<DisplayInfo>& displays, int id) {
    auto found = std::find_if(displays.begin(), displays.end(),
                              [id](const DisplayInfo& d) { return d.id == id; });
    return found != displays.end() ? *found : displays.front();
}

PointerGeometry geometryOf(const DisplayInfo& display) {
    return PointerGeometry{display.pointWidth, display.pointHeight, display.originX,
                           display.originY};
}

}  // namespace

// Token is private, so construction goes through here and always ends inside a shared_ptr, which
// the weak_from_this calls in start need.
std::shared_ptr<MediaPipeline> MediaPipeline::create(Config config, Parts parts) {
    return std::make_shared<MediaPipeline>(Token{}, std::move(config), std::move(parts));
}

// The decimator gets at least one picture a second even when maxFPS is zero or negative.
MediaPipeline::MediaPipeline(Token, Config config, Parts parts)
    : maxWidth_(config.maxWidth),
      parts_(std::move(parts)),
      displays_(std::move(config.displays)),
      maxFPS_(config.maxFPS),
      maxBitrate_(config.maxBitrate),
      decimator_(std::max(1, config.maxFPS)),
      rate_(config.maxBitrate, config.maxFPS, RateController::Options{}) {
    if (displays_.empty()) {
        throw std::invalid_argument("media pipeline without any display");
    }
    currentDisplay_ = pickDisplay(displays_, config.initialDisplay);
}

MediaPipeline::~MediaPipeline() {
    // Nothing may outlive its pipeline: a capture still running is stopped, off this thread.
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<H264Encoder> encoder;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock, then finished and stopped outside it. The handlers hold only
        // weak pointers, which no longer lock once destruction has begun, so nothing they run
        // reaches this object.
        capture = std::move(capture_);
        encoder = std::move(encoder_);
    }
    if (encoder) {
        encoder->finish();
    }
    if (capture && parts_.runAsync) {
        parts_.runAsync([capture] { capture->stop(); });
    }
}

OutputSize MediaPipeline::outputSize(const DisplayInfo& display, int maxWidth) {
    std::int64_t width = display.pixelWidth;
    std::int64_t height = display.pixelHeight;
    // The pixelWidth > 0 test keeps the division away from zero, and a display no wider than
    // maxWidth keeps its size. For 3000x1999 at maxWidth 1920, the height rounds 1920*1999/3000 =
    // 1279.36 to 1279.
    if (display.pixelWidth > maxWidth && display.pixelWidth > 0) {
        width = maxWidth;
        double scaled =
            std::round(static_cast<double>(maxWidth) * display.pixelHeight / display.pixelWidth);
        height = static_cast<std::int64_t>(scaled);
    }
    // Clearing the lowest bit rounds down to even, so 1279 becomes 1278 and the size is 1920x1278.
    return OutputSize{static_cast<int>(width & ~std::int64_t{1}),
                      static_cast<int>(height & ~std::int64_t{1})};
}

// Works in three phases. Under the lock it claims a new generation and fixes the size and encoder
// settings. Outside it, the factories build the encoder and the capture, and either may throw.
// Under the lock again, each part is installed only if no stop or later start has moved the
// generation meanwhile. Every handler carries a weak pointer and its generation.
MediaStart MediaPipeline::start() {
    Stream stream{};
    H264Encoder::Settings settings{};
    int captureFPS = 0;
    {
        std::lock_guard lock(mutex_);
        stream.display = currentDisplay_;
        // Claiming the generation first makes every handler of an earlier start stale at once.
        stream.generation = ++generation_;
        stream.size = outputSize(stream.display, maxWidth_);
        // Every stream starts at the ceilings and finds its link again.
        RateController::Options rateOptions;
        rateOptions.pixels = std::int64_t(stream.size.width) * stream.size.height;
        rate_ = RateController(maxBitrate_, maxFPS_, rateOptions);
        // The decimator follows the rate decision rather than the ceiling, and never drops below
        // one picture a second.
        decimator_.setMaxFPS(std::max(1, rate_.decision().fps));
        settings =
            H264Encoder::Settings{stream.size.width, stream.size.height, maxBitrate_, maxFPS_};
        captureFPS = maxFPS_;
    }
    if (parts_.stats) {
        parts_.stats->start();
    }

    std::weak_ptr<MediaPipeline> weak = weak_from_this();
    std::shared_ptr<H264Encoder> encoder;
    try {
        // A factory that throws and one that returns nothing both end as the encoder-unavailable
        // result; the throw below funnels the second case into the same catch.
        encoder = parts_.makeEncoder(settings, [weak, stream](const EncodedSample& sample) {
            if (auto self = weak.lock()) {
                self->onEncoded(stream, sample);
            }
        });
        if (!encoder) {
            throw std::runtime_error("aucun encodeur");
        }
    } catch (...) {
        // Nothing has been installed, and the generation has already moved on, so older handlers
        // stay stale.
        return MediaStart::failed(MediaUnavailable::encoder(std::current_exception()));
    }

    const auto generation = stream.generation;
    // Carries only the generation: an encoder failure ends the session only while this start is
    // current.
    encoder->setOnFailure([weak, generation](const EncoderError& error) {
        if (auto self = weak.lock()) {
            self->failIfCurrent(generation,
                                std::make_exception_ptr(MediaUnavailable::format(error)));
        }
    });
    encoder->setOnOversizeSample(
        [weak, generation](std::int64_t bytes, std::int64_t cappedBitrate) {
            auto self = weak.lock();
            if (!self || !self->isCurrent(generation)) {
                return;
            }
            if (self->parts_.stats) {
                self->parts_.stats->recordDropped(1);
            }
            self->present(events::OversizeSampleDropped{bytes, clampToInt(cappedBitrate)});
            // The encoder asked itself for a key frame; make sure a picture comes to carry it.
            std::shared_ptr<ScreenCapture> capture;
            {
                std::lock_guard lock(self->mutex_);
                // Read under the lock, since the capture may not be installed yet.
                capture = self->capture_;
            }
            if (capture) {
                capture->requestPicture();
            }
        });
    if (auto rejected = encoder->rejectedProperties(); !rejected.empty()) {
        present(events::EncoderPropertiesRejected{std::move(rejected)});
    }

    CaptureOptions options;
    options.maxFPS = captureFPS;
    options.width = stream.size.width;
    options.height = stream.size.height;
    options.showsCursor = true;
    options.queueDepth = 5;
    std::shared_ptr<ScreenCapture> capture;
    try {
        // On failure the encoder made above is finished before the start gives up.
        capture = parts_.makeCapture(
            stream.display, options,
            [weak, stream](const CapturedSample& sample) {
                if (auto self = weak.lock()) {
                    self->onCaptured(stream, sample);
                }
            },
            [weak, generation](ErrorPtr error) {
                if (auto self = weak.lock()) {
                    self->onCaptureFailure(generation, std::move(error));
                }
            });
        if (!capture) {
            throw std::runtime_error("aucune capture");
        }
    } catch (...) {
        encoder->finish();
        return MediaStart::failed(MediaUnavailable::capture(std::current_exception()));
    }

    // The pointer mapping moves to the new display before its pictures start.
    if (parts_.setGeometry) {
        parts_.setGeometry(geometryOf(stream.display));
    }

    bool current = false;
    {
        std::lock_guard lock(mutex_);
        // Installs the encoder only if no stop or later start came in between; clearing
        // mediaConfigSent_ makes the first encoded sample send a MEDIA_CONFIG first.
        current = generation_ == generation;
        if (current) {
            encoder_ = encoder;
            mediaConfigSent_ = false;
        }
    }
    // A lost race still reports started: the stop or the later start that won decides what runs.
    if (!current) {
        // Stopped or restarted meanwhile: this start lost the race.
        encoder->finish();
        return MediaStart::started();
    }

    // An error starting the capture ends the session if this start is still current; success is
    // announced only in that case too.
    capture->start([weak, stream](ErrorPtr error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (error) {
            self->failIfCurrent(stream.generation,
                                std::make_exception_ptr(MediaUnavailable::capture(error)));
        } else if (self->isCurrent(stream.generation)) {
            self->present(
                events::CaptureStarted{stream.display.name, stream.size.width, stream.size.height});
        }
    });
    {
        std::lock_guard lock(mutex_);
        // Checked again because a stop may have run while the capture was starting. That stop
        // could not see this capture, so it is stopped here, off this thread.
        current = generation_ == generation;
        if (current) {
            capture_ = capture;
        }
    }
    if (!current) {
        parts_.runAsync([capture] { capture->stop(); });
    }
    return MediaStart::started();
}

// Moving the generation on first makes every handler in flight stale, so no late picture or
// failure of this stream reaches the viewer or closes the session. The encoder is finished here
// and the capture is stopped in the background.
void MediaPipeline::stop() {
    if (parts_.stats) {
        parts_.stats->stop();
    }
    std::shared_ptr<ScreenCapture> capture;
    std::shared_ptr<H264Encoder> encoder;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        capture = std::move(capture_);
        encoder = std::move(encoder_);
        capture_.reset();
        encoder_.reset();
    }
    if (encoder) {
        encoder->finish();
    }
    if (capture) {
        parts_.runAsync([capture] { capture->stop(); });
    }
}

void MediaPipeline::changeQuality(std::int64_t maxBitrate, std::int64_t maxFPS) {
    // The fps ceiling is saturated to int, for example 10000000000 becomes 2147483647; the bitrate
    // keeps its 64-bit width.
    const int fps = clampToInt(maxFPS);
    std::shared_ptr<H264Encoder> encoder;
    RateDecision decision;
    {
        std::lock_guard lock(mutex_);
        maxBitrate_ = maxBitrate;
        maxFPS_ = fps;
        rate_.setCeilings(maxBitrate, fps);
        decision = rate_.decision();
        decimator_.setMaxFPS(std::max(1, decision.fps));
        encoder = encoder_;
    }
    if (encoder) {
        // The encoder gets the ceilings and then the current decision. With no running encoder
        // only the stored values change, and the event is still presented.
        encoder->update(maxBitrate, fps);
        encoder->adjustRate(decision.bitrate, decision.bufferBits, decision.fps,
                            decision.constrained);
    }
    present(events::QualityAdjusted{clampToInt(maxBitrate), fps});
}

// The lookup happens under the lock, and the events and the restart happen outside it; an unknown
// id leaves the running stream as it is.
void MediaPipeline::changeDisplay(int displayID) {
    std::optional<DisplayInfo> found;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(displays_.begin(), displays_.end(),
                               [displayID](const DisplayInfo& d) { return d.id == displayID; });
        if (it != displays_.end()) {
            found = *it;
        }
    }
    if (!found) {
        present(events::UnknownDisplay{displayID});
        return;
    }
    present(events::DisplayChanged{found->name});
    restartOn(*found);
}

// The display is set between stop and start so that the new start reads it; a start that fails
// ends the session with its unavailable cause.
void MediaPipeline::restartOn(const DisplayInfo& display) {
    stop();
    {
        std::lock_guard lock(mutex_);
        currentDisplay_ = display;
    }
    auto result = start();
    if (!result.isStarted() && parts_.link) {
        parts_.link->close(std::make_exception_ptr(*result.unavailable));
    }
}

void MediaPipeline::onCaptureFailure(std::uint64_t generation, ErrorPtr error) {
    std::optional<DisplayInfo> resized;
    // Rethrown only to inspect its type. A resize is a CaptureError of kind resized that names a
    // display; any other error, of any type, ends the session if this start is still current.
    try {
        std::rethrow_exception(error);
    } catch (const CaptureError& e) {
        if (e.kind() == CaptureError::Case::resized && e.display()) {
            resized = e.display();
        }
    } catch (...) {
    }
    if (!resized) {
        failIfCurrent(generation, std::make_exception_ptr(MediaUnavailable::capture(error)));
        return;
    }
    // A new size (or place) of the shared display is no failure: the stream starts again at
    // that size, with a MEDIA_CONFIG of its own, and the pointer follows. This runs where the
    // viewer's display changes run, off the capture thread that reported it.
    std::weak_ptr<MediaPipeline> weak = weak_from_this();
    // Both checks matter: a newer generation means something else has restarted the media, and a
    // different current display means the viewer has moved away. The known entry with that id is
    // replaced so that displays() reports the new size, then restartOn starts a new generation.
    parts_.runAsync([weak, generation, display = *resized] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (self->generation_ != generation || self->currentDisplay_.id != display.id) {
                return;  // stopped or restarted meanwhile
            }
            for (auto& known : self->displays_) {
                if (known.id == display.id) {
                    known = display;
                }
            }
        }
        self->restartOn(display);
    });
}

void MediaPipeline::requestKeyframe() {
    askForKeyframe(std::nullopt);
}

// With a generation, a stale caller changes nothing; requestKeyframe passes none and so reaches
// whatever is running now.
void MediaPipeline::askForKeyframe(std::optional<std::uint64_t> generation) {
    std::shared_ptr<H264Encoder> encoder;
    std::shared_ptr<ScreenCapture> capture;
    {
        std::lock_guard lock(mutex_);
        if (generation && generation_ != *generation) {
            return;
        }
        encoder = encoder_;
        capture = capture_;
    }
    // A still screen sends nothing: the key frame needs a picture to carry it.
    if (encoder) {
        encoder->requestKeyframe();
    }
    if (capture) {
        capture->requestPicture();
    }
}

std::vector<DisplayInfo> MediaPipeline::displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
}

DisplayInfo MediaPipeline::currentDisplay() const {
    std::lock_guard lock(mutex_);
    return currentDisplay_;
}

int MediaPipeline::maxFPS() const {
    std::lock_guard lock(mutex_);
    return maxFPS_;
}

std::int64_t MediaPipeline::maxBitrate() const {
    std::lock_guard lock(mutex_);
    return maxBitrate_;
}

std::uint64_t MediaPipeline::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::int64_t MediaPipeline::framesAccepted() const {
    std::lock_guard lock(mutex_);
    return framesAccepted_;
}

RateDecision MediaPipeline::rateDecision() const {
    std::lock_guard lock(mutex_);
    return rate_.decision();
}

// Queries the link outside the mutex; onCaptured adds sentBytes later under the lock. Without an
// injected clock it reads seconds from the steady clock's epoch.
LinkReading MediaPipeline::readLink() const {
    LinkReading reading;
    if (parts_.clock) {
        reading.now = parts_.clock();
    } else {
        reading.now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
    }
    if (parts_.link) {
        reading.queuedBytes = parts_.link->pendingSendBytes();
        reading.socket = parts_.link->socketFigures();
    }
    return reading;
}

bool MediaPipeline::running() const {
    std::lock_guard lock(mutex_);
    return capture_ != nullptr;
}

bool MediaPipeline::isCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation_ == generation;
}

void MediaPipeline::failIfCurrent(std::uint64_t generation, ErrorPtr cause) {
    // A stale generation or a missing link closes nothing.
    if (isCurrent(generation) && parts_.link) {
        parts_.link->close(std::move(cause));
    }
}

// Under the lock it drops pictures of older streams, feeds the link reading to the rate control,
// lets the decimator judge the picture, then asks for admission. Outside the lock it passes any
// new decision to the encoder, then either asks for another picture or encodes.
void MediaPipeline::onCaptured(const Stream& stream, const CapturedSample& sample) {
    std::shared_ptr<H264Encoder> encoder;
    std::shared_ptr<ScreenCapture> capture;
    bool accepted = false;
    bool admitted = true;
    std::optional<RateDecision> decision;
    LinkReading reading = readLink();
    {
        std::lock_guard lock(mutex_);
        if (generation_ != stream.generation) {
            return;  // a picture of an older pipeline, perhaps of another size
        }
        reading.sentBytes = sentVideoBytes_;
        decision = rate_.observe(reading);
        if (decision) {
            decimator_.setMaxFPS(std::max(1, decision->fps));
        }
        accepted = decimator_.accept(sample.presentationSeconds());
        // Counts what the decimator accepts, including pictures later turned away by admission or
        // lacking an image.
        framesAccepted_ += accepted ? 1 : 0;
        admitted = rate_.admit(reading);
        encoder = encoder_;
        capture = capture_;
    }
    // A new decision reaches the encoder even when this picture is dropped below.
    if (decision && encoder) {
        encoder->adjustRate(decision->bitrate, decision->bufferBits, decision->fps,
                            decision->constrained);
    }
    if (!accepted) {
        // Too soon after the last one (a lower rate than the capture's). The screen may not
        // change again: ask for another picture, or this change would never reach the viewer.
        if (capture) {
            capture->requestPicture();
        }
        return;
    }
    if (!encoder || !sample.image) {
        return;
    }
    // A picture that the link could not take is better never encoded: dropping it after
    // encoding would leave the next pictures referring to one the viewer never got. The rate
    // control turns pictures away well before the hard limit, as soon as they would only wait.
    if (!admitted ||
        (parts_.link && parts_.link->pendingSendBytes() > MediaLink::backpressureLimitBytes)) {
        // A refusal by the rate control and a queue above backpressureLimitBytes both count as one
        // dropped picture.
        if (parts_.stats) {
            parts_.stats->recordDropped(1);
        }
        // The screen may not change again: ask for a picture anyway, so that what it shows
        // reaches the viewer once the link has drained.
        if (capture) {
            capture->requestPicture();
        }
        return;
    }
    try {
        // An encoding error drops this picture only: it is counted and reported, and the stream
        // goes on.
        encoder->encode(*sample.image, sample.presentationMicros, sample.durationMicros);
    } catch (...) {
        if (parts_.stats) {
            parts_.stats->recordDropped(1);
        }
        present(events::EncodingFailed{std::current_exception()});
    }
}

// Stale output is ignored. The first sample of each start sends a MEDIA_CONFIG before any VIDEO,
// and every loss below asks this stream for a key frame.
void MediaPipeline::onEncoded(const Stream& stream, const EncodedSample& sample) {
    std::shared_ptr<H264Encoder> encoder;
    bool configSent = false;
    {
        std::lock_guard lock(mutex_);
        if (generation_ != stream.generation) {
            return;  // an older encoder's output: its stream is over
        }
        encoder = encoder_;
        configSent = mediaConfigSent_;
    }
    auto drop = [&] {
        if (parts_.stats) {
            parts_.stats->recordDropped(1);
        }
        recoverAfterLoss(stream.generation);
    };

    if (!configSent) {
        std::optional<Bytes> avcc = encoder ? encoder->avcc() : std::nullopt;
        // Without avcc no config can be sent. mediaConfigSent_ stays false, so the next sample
        // tries again after the key frame asked for here.
        if (!avcc) {
            drop();
            return;
        }
        MediaConfigPayload config;
        config.codec = encoder->codecString().value_or(fallbackCodec);
        config.width = stream.size.width;
        config.height = stream.size.height;
        config.scale = stream.display.scale;
        config.display = stream.display.id;
        config.avcc = base64url::encode(*avcc);
        try {
            auto json = ProtoJSON::encode(config);
            parts_.link->sendSecure(MsgType::mediaConfig, 0, json);
        } catch (...) {
            present(events::MediaConfigFailed{std::current_exception()});
            drop();
            return;
        }
        {
            // The flag is set only after a successful send and only for the same generation,
            // because a newer start has already reset it for its own encoder.
            std::lock_guard lock(mutex_);
            if (generation_ == stream.generation) {
                mediaConfigSent_ = true;
            }
        }
        present(events::MediaConfigSent{config.codec, static_cast<std::int64_t>(avcc->size())});
    }

    // The sample's header, then its data copied once, straight from the encoder's output.
    VideoSample head;
    head.ptsMicros = sample.ptsMicros;
    head.isKeyframe = sample.isKeyframe;
    Bytes bytes = head.encode();
    bytes.reserve(bytes.size() + sample.data.size());
    bytes.insert(bytes.end(), sample.data.begin(), sample.data.end());
    bool accepted = false;
    try {
        accepted = parts_.link->sendSecureDroppable(MsgType::video, 0, bytes);
    } catch (...) {
        present(events::VideoSendFailed{std::current_exception()});
        drop();
        return;
    }
    // A refused frame is lost to the viewer, and the next frames would refer to it, so a key frame
    // is requested.
    if (!accepted) {
        drop();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Only bytes the link accepted count; onCaptured hands this total to the rate control.
        sentVideoBytes_ += static_cast<std::int64_t>(bytes.size());
    }
    if (parts_.stats) {
        parts_.stats->recordFrame(static_cast<std::int64_t>(bytes.size()));
    }
}

// Scoped to the generation, so a loss in an older stream leaves a newer one alone.
void MediaPipeline::recoverAfterLoss(std::uint64_t generation) {
    askForKeyframe(generation);
}

void MediaPipeline::present(const SessionEvent& event) const {
    if (parts_.present) {
        parts_.present(event);
    }
}

}  // namespace vazodizovo
