/*
 * Implements the platform side of an H264Encoder from a FakeEncoderScript. The constructor reports
 * the session as ready, with the script's refused properties and, optionally, its format
 * description. Each submitted picture then produces an access unit of the configured size, which
 * goes through the base class's handleOutput. Submissions, applied settings and session closings
 * are recorded under a mutex for tests to read.
 */
#include "tests/support/fake_encoder.hpp"

namespace vazodizovo::test {

FakeH264Encoder::FakeH264Encoder(Settings settings, SampleHandler onSample, Script script)
    : H264Encoder(settings, std::move(onSample)), script_(std::move(script)) {
    sessionReady(script_.refusedAtCreation, script_.describedAtCreation ? format() : std::nullopt);
}

FakeH264Encoder::~FakeH264Encoder() {
    // Because finish() is called from this destructor, it can still dispatch to this class's
    // overrides. The base destructor could not.
    finish();
}

std::optional<H264Encoder::FormatDescription> FakeH264Encoder::format() const {
    // A nullopt script gives no description at all. An empty list gives a description that has no
    // parameter sets.
    if (!script_.parameterSets) {
        return std::nullopt;
    }
    FormatDescription d;
    d.parameterSets = *script_.parameterSets;
    d.nalLengthSize = script_.nalLengthSize;
    return d;
}

void FakeH264Encoder::setOutputBytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    outputBytes_ = bytes;
}

std::vector<FakeH264Encoder::Submitted> FakeH264Encoder::submitted() const {
    std::lock_guard lock(mutex_);
    return submitted_;
}

std::vector<H264Encoder::Settings> FakeH264Encoder::applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

int FakeH264Encoder::sessionsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::int32_t FakeH264Encoder::submit(const I420Picture&, std::int64_t ptsMicros, std::int64_t,
                                     bool forceKeyframe) {
    std::size_t bytes = 0;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // The submission is recorded before the script's status is checked, so failing submissions
        // are counted too.
        first = submitted_.empty();
        submitted_.push_back({ptsMicros, forceKeyframe});
        bytes = outputBytes_;
    }
    // A nonzero status is returned as-is and produces no output.
    if (script_.submitStatus != 0) {
        return script_.submitStatus;
    }
    // The output is a buffer of constant filler bytes. It is marked as a key frame for the first
    // submission or a forced one: force flags false, false, true yield key, delta, key.
    handleOutput(Bytes(bytes, 0x11), first || forceKeyframe, ptsMicros, format());
    return 0;
}

void FakeH264Encoder::applySettings(const Settings& settings) {
    {
        std::lock_guard lock(mutex_);
        applied_.push_back(settings);
    }
    // The same refused list is reported on every apply.
    if (!script_.refusedOnApply.empty()) {
        recordRejected(script_.refusedOnApply);
    }
}

void FakeH264Encoder::closeSession() {
    std::lock_guard lock(mutex_);
    ++closed_;
}

}  // namespace vazodizovo::test
