/*
 * Checks the H.264 helpers and the H264Encoder rules through FakeH264Encoder, which takes a script
 * of platform answers and records what was submitted, applied and closed. The helpers build the
 * codec string from an SPS and the avcC record from parameter sets. The encoder tests cover
 * keyframe requests, and dropping an oversize sample while halving the bitrate ceiling. They also
 * cover one failure for an unusable stream description, updates applied before the next picture,
 * time clamping, and a finish() that is idempotent and waits for a running encode.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/media/h264.hpp"
#include "core/media/h264_encoder.hpp"
#include "tests/support/fake_encoder.hpp"

namespace vazodizovo {
namespace {

using test::FakeH264Encoder;

TEST(H264, CodecStringFromTheSPS) {
    // The string is "avc1." and the three bytes after the NAL header byte in upper-case hex: 4D 00
    // 28 gives avc1.4D0028. Bytes beyond the fourth are ignored, and fewer than four give nothing.
    EXPECT_EQ(H264::codecString(Bytes{0x67, 0x4D, 0x00, 0x28, 0x95}), "avc1.4D0028");
    EXPECT_EQ(H264::codecString(Bytes{0x67, 0x42, 0xC0, 0x1F}), "avc1.42C01F");
    EXPECT_EQ(H264::codecString(Bytes{0x67, 0x64, 0x00}), std::nullopt);
    EXPECT_EQ(H264::codecString(Bytes{}), std::nullopt);
}

TEST(H264, AvccRecordBytes) {
    Bytes sps{0x67, 0x4D, 0x00, 0x28, 0xAA};
    std::vector<Bytes> pps{{0x68, 0xCE, 0x3C, 0x80}};
    // Version 1, the SPS's three bytes after its header, 0xFC with the length size minus one (0xFF
    // for 4), then 0xE1 for one SPS. Next come a 16-bit SPS length and the SPS, then the PPS count
    // and each PPS after its 16-bit length.
    EXPECT_EQ(H264::buildAVCC(sps, pps, 4),
              (Bytes{0x01, 0x4D, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x4D,
                     0x00, 0x28, 0xAA, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80}));
    // Two PPS, 2-byte lengths.
    auto two = H264::buildAVCC(sps, {{0x68, 0x01}, {0x68, 0x02, 0x03}}, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[4], 0xFD);
    // Byte 13 follows the six head bytes, the SPS length and the five SPS bytes: it is the PPS
    // count, 2.
    EXPECT_EQ(Bytes(two->begin() + 13, two->end()),
              (Bytes{0x02, 0x00, 0x02, 0x68, 0x01, 0x00, 0x03, 0x68, 0x02, 0x03}));
    // An SPS under four bytes, no PPS, or a length size of 3 gives no record.
    EXPECT_EQ(H264::buildAVCC(Bytes{0x67, 0x4D}, pps, 4), std::nullopt);
    EXPECT_EQ(H264::buildAVCC(sps, {}, 4), std::nullopt);
    EXPECT_EQ(H264::buildAVCC(sps, pps, 3), std::nullopt);
}

TEST(H264Encoder, OversizeRule) {
    // The size limit is inclusive: 4,194,270 bytes fit, one more does not.
    EXPECT_TRUE(H264Encoder::fits(4'194'270));
    EXPECT_FALSE(H264Encoder::fits(4'194'271));
    struct Case {
        std::int64_t ceiling, reduced;
    };
    // The reduced ceiling is half the old one but at least 400,000, even when that is above the
    // old ceiling: 900,000 gives 450,000, while 799,999 and 100 give 400,000.
    const Case cases[] = {
        {4'000'000, 2'000'000}, {900'000, 450'000}, {800'000, 400'000},
        {799'999, 400'000},     {400'000, 400'000}, {100, 400'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(H264Encoder::reducedBitrate(c.ceiling), c.reduced) << c.ceiling;
        // overflowDecision gives the reduced ceiling only for a sample over the limit.
        EXPECT_EQ(H264Encoder::overflowDecision(4'194'271, c.ceiling), c.reduced);
        EXPECT_EQ(H264Encoder::overflowDecision(4'194'270, c.ceiling), std::nullopt);
    }
}

struct Harness {
    std::mutex m;
    std::vector<EncodedSample> samples;
    std::vector<std::pair<std::int64_t, std::int64_t>> oversize;
    std::vector<EncoderError> failures;
    std::shared_ptr<FakeH264Encoder> encoder;
    I420Picture picture{16, 16};

    explicit Harness(FakeH264Encoder::Script script = {},
                     H264Encoder::Settings settings = {16, 16, 4'000'000, 30}) {
        encoder = std::make_shared<FakeH264Encoder>(
            settings,
            [this](const EncodedSample& s) {
                std::lock_guard lock(m);
                samples.push_back(s);
            },
            std::move(script));
        encoder->setOnOversizeSample([this](std::int64_t bytes, std::int64_t capped) {
            std::lock_guard lock(m);
            oversize.emplace_back(bytes, capped);
        });
        encoder->setOnFailure([this](const EncoderError& e) {
            std::lock_guard lock(m);
            failures.push_back(e);
        });
    }
    // Every picture lasts 33,333 µs, one interval at 30 fps.
    void encode(std::int64_t pts) { encoder->encode(picture, pts, 33'333); }
};

TEST(H264Encoder, KeyframeRequestsForceTheNextPictureOnce) {
    Harness h;
    h.encode(0);
    // Two requests before one picture force only that picture; picture 2 is encoded normally.
    h.encoder->requestKeyframe();
    h.encoder->requestKeyframe();
    h.encode(1);
    h.encode(2);
    h.encoder->requestKeyframe();
    h.encode(3);
    auto submitted = h.encoder->submitted();
    ASSERT_EQ(submitted.size(), 4u);
    EXPECT_FALSE(submitted[0].forcedKeyframe);
    EXPECT_TRUE(submitted[1].forcedKeyframe);
    EXPECT_FALSE(submitted[2].forcedKeyframe);
    EXPECT_TRUE(submitted[3].forcedKeyframe);
    ASSERT_EQ(h.samples.size(), 4u);
    EXPECT_TRUE(h.samples[1].isKeyframe);
    EXPECT_EQ(h.samples[3].ptsMicros, 3u);
}

TEST(H264Encoder, OversizeSampleIsDroppedCappedAndFollowedByAKeyFrame) {
    Harness h;
    h.encoder->setOutputBytes(H264Encoder::maxSampleBytes);
    h.encode(0);
    ASSERT_EQ(h.samples.size(), 1u) << "exactly the limit is delivered";
    // One byte over: the sample is dropped and reported with its size and the new ceiling, half of
    // 4,000,000.
    h.encoder->setOutputBytes(H264Encoder::maxSampleBytes + 1);
    h.encode(1);
    EXPECT_EQ(h.samples.size(), 1u);
    ASSERT_EQ(h.oversize.size(), 1u);
    EXPECT_EQ(h.oversize[0], (std::pair<std::int64_t, std::int64_t>{4'194'271, 2'000'000}));
    EXPECT_EQ(h.encoder->oversizeDropped(), 1);
    EXPECT_EQ(h.encoder->settings().maxBitrate, 2'000'000);
    h.encoder->setOutputBytes(1000);
    // The picture after a drop is forced to be a keyframe.
    h.encode(2);
    auto submitted = h.encoder->submitted();
    EXPECT_TRUE(submitted.back().forcedKeyframe);
    // The lowered ceiling reached the platform before that picture.
    ASSERT_EQ(h.encoder->applied().size(), 1u);
    EXPECT_EQ(h.encoder->applied()[0].maxBitrate, 2'000'000);
    ASSERT_EQ(h.samples.size(), 2u);
    EXPECT_TRUE(h.samples[1].isKeyframe);
}

TEST(H264Encoder, UnusableStreamDescriptionFailsOnceAndDeliversNothing) {
    struct Case {
        const char* what;
        FakeH264Encoder::Script script;
        EncoderError expected;
    };
    FakeH264Encoder::Script lengthTwo;
    lengthTwo.nalLengthSize = 2;
    FakeH264Encoder::Script none;
    none.parameterSets.reset();
    FakeH264Encoder::Script empty;
    empty.parameterSets = std::vector<Bytes>{};
    FakeH264Encoder::Script shortSps;
    shortSps.parameterSets = std::vector<Bytes>{{0x67, 0x4D}, {0x68}};
    const Case cases[] = {
        {"2-byte lengths", lengthTwo, EncoderError::unsupportedNALLengthSize(2)},
        {"no description", none, EncoderError::noFormatDescription()},
        {"no parameter sets", empty, EncoderError::avccUnavailable()},
        {"no record", shortSps, EncoderError::avccUnavailable()},
    };
    for (const auto& c : cases) {
        Harness h(c.script);
        // A description that can't give a usable avcC record leaves avcc() empty. Two pictures
        // then deliver nothing and report a single failure, not one per picture.
        EXPECT_FALSE(h.encoder->avcc()) << c.what;
        h.encode(0);
        h.encode(1);
        EXPECT_TRUE(h.samples.empty()) << c.what;
        ASSERT_EQ(h.failures.size(), 1u) << c.what;
        EXPECT_EQ(h.failures[0], c.expected) << c.what;
    }
}

TEST(H264Encoder, StreamDescribedAtFirstOutputWhenNotBefore) {
    FakeH264Encoder::Script late;
    late.describedAtCreation = false;
    Harness h(late);
    // With no description at creation, the record and codec string come from the first output.
    EXPECT_FALSE(h.encoder->avcc());
    h.encode(0);
    ASSERT_TRUE(h.encoder->avcc());
    EXPECT_EQ(h.encoder->codecString(), "avc1.4D0028");
    EXPECT_EQ(h.samples.size(), 1u);
    EXPECT_TRUE(h.failures.empty());
}

TEST(H264Encoder, UpdateIsAppliedBeforeTheNextPictureAndRefusalsAccumulate) {
    FakeH264Encoder::Script script;
    script.refusedAtCreation = {"RealTime"};
    script.refusedOnApply = {"ExpectedFrameRate"};
    Harness h(script);
    EXPECT_EQ(h.encoder->rejectedProperties(), std::vector<std::string>{"RealTime"});
    // update() changes settings() at once but reaches the platform only at the next encode, and
    // only once per change. Names of properties refused at creation and on apply accumulate in
    // order.
    h.encoder->update(1'000'000, 0);
    EXPECT_EQ(h.encoder->settings(), (H264Encoder::Settings{16, 16, 1'000'000, 0}));
    EXPECT_TRUE(h.encoder->applied().empty());
    h.encode(0);
    ASSERT_EQ(h.encoder->applied().size(), 1u);
    EXPECT_EQ(h.encoder->applied()[0].maxFPS, 0);
    h.encode(1);
    EXPECT_EQ(h.encoder->applied().size(), 1u) << "only after a change";
    EXPECT_EQ(h.encoder->rejectedProperties(),
              (std::vector<std::string>{"RealTime", "ExpectedFrameRate"}));
}

TEST(H264Encoder, EncodeFailureAndTimes) {
    FakeH264Encoder::Script refusing;
    refusing.submitStatus = -12902;
    Harness h(refusing);
    try {
        // A refused submission is thrown from encode() itself as encodeFailed with the platform's
        // status.
        h.encode(0);
        FAIL() << "no error";
    } catch (const EncoderError& e) {
        EXPECT_EQ(e, EncoderError::encodeFailed(-12902));
    }
    Harness times;
    times.encode(-5);
    times.encoder->encode(times.picture, std::nullopt, 33'333);
    CapturedSample noImage;
    noImage.presentationMicros = 7;
    // A CapturedSample without an image is not submitted, even with a time set.
    times.encoder->encode(noImage);
    ASSERT_EQ(times.samples.size(), 2u);
    EXPECT_EQ(times.samples[0].ptsMicros, 0u) << "negative times become 0";
    EXPECT_EQ(times.samples[1].ptsMicros, 0u) << "unknown times become 0";
    EXPECT_EQ(times.encoder->submitted().size(), 2u) << "a sample without image is ignored";
}

TEST(H264Encoder, FinishIsIdempotentAndWaitsForARunningEncode) {
    Harness h;
    h.encode(0);
    // A second finish() closes nothing more, and an encode() after it submits nothing.
    h.encoder->finish();
    h.encoder->finish();
    EXPECT_EQ(h.encoder->sessionsClosed(), 1);
    h.encode(1);
    EXPECT_EQ(h.encoder->submitted().size(), 1u) << "nothing after finish";

    // Finished from the sample handler, inside encode: the session goes when encode returns.
    std::shared_ptr<FakeH264Encoder> encoder;
    int closedDuringDelivery = -1;
    encoder = std::make_shared<FakeH264Encoder>(
        H264Encoder::Settings{16, 16, 4'000'000, 30}, [&](const EncodedSample&) {
            encoder->finish();
            // Read from inside the handler, the count shows the session still open.
            closedDuringDelivery = encoder->sessionsClosed();
        });
    encoder->encode(h.picture, 0, 33'333);
    EXPECT_EQ(closedDuringDelivery, 0);
    EXPECT_EQ(encoder->sessionsClosed(), 1);
}

TEST(H264Encoder, ConcurrentRequestsWhileEncoding) {
    Harness h;
    // Keyframe requests, updates, settings reads and finally finish() race 200 encodes; the
    // session must still close exactly once.
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) {
            h.encoder->requestKeyframe();
            h.encoder->update(1'000'000 + i, 30);
            (void)h.encoder->settings();
        }
        h.encoder->finish();
    });
    for (int i = 0; i < 200; ++i) {
        h.encode(i);
    }
    other.join();
    EXPECT_EQ(h.encoder->sessionsClosed(), 1);
}

}  // namespace
}  // namespace vazodizovo
