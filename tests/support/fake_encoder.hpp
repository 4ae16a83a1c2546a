#pragma once
// A scriptable H264Encoder for unit tests: the platform part is replaced, the encoder's own
// rules (key-frame requests, oversize samples, stream description, failures) are the real ones.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/h264_encoder.hpp"

namespace vazodizovo::test {

struct FakeEncoderScript {
    // Parameter sets (SPS first) the fake platform describes its stream with; empty list: no
    // parameter sets; nullopt: no description at all.
    std::optional<std::vector<Bytes>> parameterSets =
        std::vector<Bytes>{{0x67, 0x4D, 0x00, 0x28, 0xAA}, {0x68, 0xCE, 0x3C, 0x80}};
    int nalLengthSize = 4;
    bool describedAtCreation = true;
    std::int32_t submitStatus = 0;
    std::vector<std::string> refusedAtCreation;
    std::vector<std::string> refusedOnApply;
};

class FakeH264Encoder : public H264Encoder {
  public:
    using Script = FakeEncoderScript;
    struct Submitted {
        std::int64_t ptsMicros;
        bool forcedKeyframe;
    };

    FakeH264Encoder(Settings settings, SampleHandler onSample, Script script = {});
    ~FakeH264Encoder() override;

    // Size of the next outputs (the access unit's bytes).
    void setOutputBytes(std::size_t bytes);

    std::vector<Submitted> submitted() const;
    std::vector<Settings> applied() const;
    int sessionsClosed() const;

  protected:
    std::int32_t submit(const I420Picture& picture, std::int64_t ptsMicros,
                        std::int64_t durationMicros, bool forceKeyframe) override;
    void applySettings(const Settings& settings) override;
    void closeSession() override;

  private:
    std::optional<FormatDescription> format() const;

    Script script_;
    mutable std::mutex mutex_;
    std::size_t outputBytes_ = 64;
    std::vector<Submitted> submitted_;
    std::vector<Settings> applied_;
    int closed_ = 0;
};

}  // namespace vazodizovo::test
