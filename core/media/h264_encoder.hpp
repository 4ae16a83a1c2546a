#pragma once
// Turns captured pictures into H.264 access units (4-byte length-prefixed NAL units), with the
// stream's avcC record and codec string. The platform encoder plugs in below; the rules on
// sample size, key-frame requests, failures and refused settings live here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/encoder_error.hpp"
#include "core/media/picture.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

struct EncodedSample {
    Bytes data;
    bool isKeyframe = false;
    std::uint64_t ptsMicros = 0;
    friend bool operator==(const EncodedSample&, const EncodedSample&) = default;
};

class H264Encoder {
  public:
    struct Settings {
        int width = 0;
        int height = 0;
        std::int64_t maxBitrate = 0;  // bits per second
        int maxFPS = 0;
        // Set by the link's rate control: the VBV window in bits (0: one second at maxBitrate)
        // and the pictures per second actually fed (0: maxFPS).
        std::int64_t bufferBits = 0;
        int pictureRate = 0;
        // The link cannot carry the ceiling: pictures are turned away and thinned, so what moves
        // on the screen moves further from one picture to the next.
        bool constrained = false;
        friend bool operator==(const Settings&, const Settings&) = default;
    };
    using SampleHandler = std::function<void(const EncodedSample&)>;
    using OversizeHandler = std::function<void(std::int64_t bytes, std::int64_t cappedBitrate)>;
    using FailureHandler = std::function<void(const EncoderError&)>;

    // The frame payload limit less sealing (24) and the VideoSample header (10).
    static constexpr std::size_t maxSampleBytes = 4194270;
    static constexpr std::int64_t minBitrate = 400000;
    static std::int64_t reducedBitrate(std::int64_t from);
    static bool fits(std::size_t sampleBytes) { return sampleBytes <= maxSampleBytes; }
    // The lowered ceiling when a sample must be dropped; empty when it fits.
    static std::optional<std::int64_t> overflowDecision(std::size_t sampleBytes,
                                                        std::int64_t currentBitrate);

    virtual ~H264Encoder() = default;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // On one thread at a time (the capture thread). Samples are delivered before it returns.
    // Throws EncoderError::encodeFailed. Does nothing once finished.
    void encode(const I420Picture& picture, std::optional<std::int64_t> presentationMicros,
                std::int64_t durationMicros);
    // A sample without image is ignored.
    void encode(const CapturedSample& sample);

    // The next encoded picture is an IDR frame (several requests before it make one).
    void requestKeyframe();
    // Takes effect from the next picture.
    void update(std::int64_t maxBitrate, int maxFPS);
    // The link's rate control, in place: bit rate, VBV window, the picture rate fed and whether
    // the link holds the stream below its ceiling, from the next picture; the stream (size,
    // frame rate announced) stays the same.
    void adjustRate(std::int64_t bitrate, std::int64_t bufferBits, int pictureRate,
                    bool constrained);
    // Idempotent; the platform encoder is released once no encode is running.
    void finish();

    void setOnOversizeSample(OversizeHandler handler);
    void setOnFailure(FailureHandler handler);

    Settings settings() const;
    int oversizeDropped() const;
    std::optional<Bytes> avcc() const;
    std::optional<std::string> codecString() const;
    // Names of the settings the platform encoder refused, in order; never cleared.
    std::vector<std::string> rejectedProperties() const;

  protected:
    explicit H264Encoder(Settings settings, SampleHandler onSample);

    // What the platform says about its stream: parameter sets (SPS first) and NAL length size.
    struct FormatDescription {
        std::vector<Bytes> parameterSets;
        int nalLengthSize = 4;
        std::optional<Bytes> avccAtom;  // when the platform provides the record itself
    };

    // Called by the subclass once its session exists (from its constructor), with the names of
    // the settings the platform refused at creation.
    void sessionReady(const std::vector<std::string>& rejectedAtCreation,
                      const std::optional<FormatDescription>& format = std::nullopt);
    // For each output of submit(); format empty: the platform gave no description.
    // Names of settings the platform refused (appended to rejectedProperties).
    void recordRejected(const std::vector<std::string>& names);
    void handleOutput(Bytes data, bool isKeyframe, std::int64_t ptsMicros,
                      const std::optional<FormatDescription>& format);

    // Platform hooks, never called with the lock held, never concurrently with each other.
    // Submits one picture; outputs go to handleOutput before it returns. Non-zero: refused.
    virtual std::int32_t submit(const I420Picture& picture, std::int64_t ptsMicros,
                                std::int64_t durationMicros, bool forceKeyframe) = 0;
    // Re-applies every setting before the next submit(); refusals go to recordRejected().
    virtual void applySettings(const Settings& settings) = 0;
    // Completes pending pictures and releases the platform encoder.
    virtual void closeSession() = 0;

  private:
    std::optional<EncoderError> resolveFormatLocked(const std::optional<FormatDescription>& format);

    mutable std::mutex mutex_;
    Settings settings_;
    SampleHandler onSample_;
    int oversizeDropped_ = 0;
    OversizeHandler onOversizeSample_;
    FailureHandler onFailure_;
    bool session_ = false;
    bool keyframeRequested_ = false;
    bool settingsDirty_ = false;
    bool encoding_ = false;
    bool closed_ = false;
    bool failureReported_ = false;
    std::optional<Bytes> avcc_;
    std::optional<std::string> codecString_;
    std::vector<std::string> rejectedProperties_;
};

using H264EncoderFactory =
    std::function<std::shared_ptr<H264Encoder>(H264Encoder::Settings, H264Encoder::SampleHandler)>;

// The platform encoder (x264). Throws EncoderError::sessionCreation.
struct X264Tuning {
    // Chosen by bench/media.cpp at 1080p, 4 Mbit/s, desktop content: ultrafast (CABAC kept on)
    // costs about two thirds of superfast's CPU per picture, and every fast preset stays far
    // below the rate ceiling at over 46 dB luma PSNR, so the slower presets buy nothing visible.
    std::string preset = "ultrafast";
    int threads = 0;  // 0: x264 decides
};
std::shared_ptr<H264Encoder> makeH264Encoder(H264Encoder::Settings settings,
                                             H264Encoder::SampleHandler onSample,
                                             const X264Tuning& tuning = {});

}  // namespace vazodizovo
