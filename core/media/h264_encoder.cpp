/*
 * Holds the platform-independent half of the H.264 encoder: mutex-guarded state that subclasses
 * feed through sessionReady, recordRejected and handleOutput, while encode drives their hooks
 * outside the lock. Setting changes and key-frame requests only raise flags, and the next encode
 * consumes them. An oversized output is dropped and lowers the bit-rate ceiling. The first format
 * failure is reported once, and finish leaves closing to any encode still running.
 */
#include "core/media/h264_encoder.hpp"

#include <utility>

#include "core/media/h264.hpp"

namespace vazodizovo {

std::int64_t H264Encoder::reducedBitrate(std::int64_t from) {
    // Halving stops at the floor: 900000 gives 450000, but 700000 gives 400000 rather than 350000.
    return from >= 2 * minBitrate ? from / 2 : minBitrate;
}

std::optional<std::int64_t> H264Encoder::overflowDecision(std::size_t sampleBytes,
                                                          std::int64_t currentBitrate) {
    if (fits(sampleBytes)) {
        return std::nullopt;
    }
    return reducedBitrate(currentBitrate);
}

H264Encoder::H264Encoder(Settings settings, SampleHandler onSample)
    : settings_(settings), onSample_(std::move(onSample)) {}

std::optional<EncoderError> H264Encoder::resolveFormatLocked(
    const std::optional<FormatDescription>& format) {
    if (!format) {
        return EncoderError::noFormatDescription();
    }
    if (format->nalLengthSize != 4) {
        return EncoderError::unsupportedNALLengthSize(format->nalLengthSize);
    }
    if (format->parameterSets.empty()) {
        return EncoderError::avccUnavailable();
    }
    const auto& sps = format->parameterSets.front();
    // Every set after the first is taken as a PPS, and an avcC atom from the platform wins over a
    // built record.
    std::vector<Bytes> pps(format->parameterSets.begin() + 1, format->parameterSets.end());
    auto record =
        format->avccAtom ? format->avccAtom : H264::buildAVCC(sps, pps, format->nalLengthSize);
    if (!record) {
        return EncoderError::avccUnavailable();
    }
    avcc_ = std::move(record);
    codecString_ = H264::codecString(sps);
    return std::nullopt;
}

void H264Encoder::sessionReady(const std::vector<std::string>& rejectedAtCreation,
                               const std::optional<FormatDescription>& format) {
    std::lock_guard lock(mutex_);
    session_ = true;
    // Known before the first picture when the platform says so; a failure is reported with the
    // first output.
    if (format) {
        // The error result is dropped, and avcc_ stays empty, so handleOutput resolves the format
        // again from the first output.
        resolveFormatLocked(format);
    }
    rejectedProperties_.insert(rejectedProperties_.end(), rejectedAtCreation.begin(),
                               rejectedAtCreation.end());
}

void H264Encoder::encode(const CapturedSample& sample) {
    if (sample.image) {
        encode(*sample.image, sample.presentationMicros, sample.durationMicros);
    }
}

void H264Encoder::encode(const I420Picture& picture, std::optional<std::int64_t> presentationMicros,
                         std::int64_t durationMicros) {
    bool forceKeyframe = false;
    std::optional<Settings> reapply;
    {
        std::lock_guard lock(mutex_);
        // The call returns without encoding before the session exists, after finish, or while
        // another call runs. Setting encoding_ under the lock tells finish to leave the release to
        // this call.
        if (!session_ || closed_ || encoding_) {
            return;
        }
        encoding_ = true;
        // The flag is read and cleared together, so a request made during submit stays set for the
        // next picture.
        forceKeyframe = std::exchange(keyframeRequested_, false);
        if (std::exchange(settingsDirty_, false)) {
            reapply = settings_;
        }
    }
    if (reapply) {
        // Settings are copied under the lock and applied outside it, because refusals arrive
        // through recordRejected, which takes the same lock.
        applySettings(*reapply);
    }
    std::int32_t status =
        submit(picture, presentationMicros.value_or(-1), durationMicros, forceKeyframe);
    bool release = false;
    {
        std::lock_guard lock(mutex_);
        encoding_ = false;
        // If finish ran during submit, this call releases the session; the exchange makes sure it
        // happens once.
        release = closed_ && std::exchange(session_, false);
    }
    if (release) {
        closeSession();
    }
    if (status != 0) {
        throw EncoderError::encodeFailed(status);
    }
}

void H264Encoder::recordRejected(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    rejectedProperties_.insert(rejectedProperties_.end(), names.begin(), names.end());
}

void H264Encoder::requestKeyframe() {
    std::lock_guard lock(mutex_);
    keyframeRequested_ = true;
}

void H264Encoder::update(std::int64_t maxBitrate, int maxFPS) {
    std::lock_guard lock(mutex_);
    settings_.maxBitrate = maxBitrate;
    settings_.maxFPS = maxFPS;
    settingsDirty_ = true;
}

void H264Encoder::adjustRate(std::int64_t bitrate, std::int64_t bufferBits, int pictureRate,
                             bool constrained) {
    std::lock_guard lock(mutex_);
    settings_.maxBitrate = bitrate;
    settings_.bufferBits = bufferBits;
    settings_.pictureRate = pictureRate;
    settings_.constrained = constrained;
    settingsDirty_ = true;
}

void H264Encoder::finish() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // A running encode releases the session when it returns.
        if (encoding_ || !std::exchange(session_, false)) {
            return;
        }
    }
    closeSession();
}

void H264Encoder::handleOutput(Bytes data, bool isKeyframe, std::int64_t ptsMicros,
                               const std::optional<FormatDescription>& format) {
    std::optional<EncoderError> failure;
    {
        std::lock_guard lock(mutex_);
        // The format is resolved only until a record exists; later outputs skip it.
        if (!avcc_) {
            failure = resolveFormatLocked(format);
        }
    }
    if (failure) {
        FailureHandler handler;
        {
            std::lock_guard lock(mutex_);
            // failureReported_ lets the failure handler run at most once, yet every failing output
            // is still discarded.
            if (!std::exchange(failureReported_, true)) {
                handler = onFailure_;
            }
        }
        if (handler) {
            handler(*failure);
        }
        return;
    }
    // An empty output is dropped only after the format check, so it can still supply the avcC
    // record.
    if (data.empty()) {
        return;
    }
    std::optional<std::int64_t> capped;
    // Handlers are copied under the lock and called outside it, so a handler may call back into
    // the encoder.
    OversizeHandler oversize;
    SampleHandler deliver;
    {
        std::lock_guard lock(mutex_);
        // For example, a 5,000,000-byte sample at 4,000,000 bit/s is dropped. The ceiling falls to
        // 2,000,000 and the next picture is forced to be a key frame.
        capped = overflowDecision(data.size(), settings_.maxBitrate);
        if (capped) {
            ++oversizeDropped_;
            settings_.maxBitrate = *capped;
            keyframeRequested_ = true;
            settingsDirty_ = true;
            oversize = onOversizeSample_;
        } else {
            deliver = onSample_;
        }
    }
    if (capped) {
        // The lowered ceiling is applied before the next picture.
        if (oversize) {
            oversize(static_cast<std::int64_t>(data.size()), *capped);
        }
        return;
    }
    EncodedSample sample{std::move(data), isKeyframe,
                         ptsMicros > 0 ? static_cast<std::uint64_t>(ptsMicros) : 0};
    if (deliver) {
        deliver(sample);
    }
}

void H264Encoder::setOnOversizeSample(OversizeHandler handler) {
    std::lock_guard lock(mutex_);
    onOversizeSample_ = std::move(handler);
}

void H264Encoder::setOnFailure(FailureHandler handler) {
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(handler);
}

H264Encoder::Settings H264Encoder::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

int H264Encoder::oversizeDropped() const {
    std::lock_guard lock(mutex_);
    return oversizeDropped_;
}

std::optional<Bytes> H264Encoder::avcc() const {
    std::lock_guard lock(mutex_);
    return avcc_;
}

std::optional<std::string> H264Encoder::codecString() const {
    std::lock_guard lock(mutex_);
    return codecString_;
}

std::vector<std::string> H264Encoder::rejectedProperties() const {
    std::lock_guard lock(mutex_);
    return rejectedProperties_;
}

}  // namespace vazodizovo
