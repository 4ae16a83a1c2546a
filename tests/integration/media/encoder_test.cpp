// The x264 encoder's output through a real decoder (libavcodec), fed the way the viewer is fed:
// avcC as extradata, each sample as one length-prefixed access unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/media/h264.hpp"
#include "core/media/h264_encoder.hpp"
#include "tests/support/h264_decoder.hpp"

namespace vazodizovo {
namespace {

// A desktop-like picture: flat areas, a gradient and a box that moves with `step`.
I420Picture makePicture(int w, int h, int step) {
    I420Picture p(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t v = y < h / 3 ? 200 : static_cast<std::uint8_t>(16 + (x * 200) / w);
            int bx = (step * 8) % (w - 40);
            if (x >= bx && x < bx + 40 && y >= h / 2 && y < h / 2 + 40) {
                v = 60;
            }
            p.dataY()[y * p.strideY() + x] = v;
        }
    }
    for (int y = 0; y < (h + 1) / 2; ++y) {
        for (int x = 0; x < p.strideUV(); ++x) {
            p.dataU()[y * p.strideUV() + x] = static_cast<std::uint8_t>(90 + (y % 64));
            p.dataV()[y * p.strideUV() + x] = static_cast<std::uint8_t>(160 - (x % 64));
        }
    }
    return p;
}

struct Collector {
    std::mutex m;
    std::vector<EncodedSample> samples;
    H264Encoder::SampleHandler handler() {
        return [this](const EncodedSample& s) {
            std::lock_guard lock(m);
            samples.push_back(s);
        };
    }
};

// Splits a length-prefixed access unit into its NAL unit types.
std::vector<int> nalTypes(const Bytes& au) {
    std::vector<int> types;
    std::size_t i = 0;
    while (i + 4 <= au.size()) {
        std::size_t len = (std::size_t(au[i]) << 24) | (std::size_t(au[i + 1]) << 16) |
                          (std::size_t(au[i + 2]) << 8) | au[i + 3];
        i += 4;
        if (len == 0 || i + len > au.size()) {
            ADD_FAILURE() << "bad NAL length prefix";
            return types;
        }
        types.push_back(au[i] & 0x1F);
        i += len;
    }
    EXPECT_EQ(i, au.size());
    return types;
}

bool hasIDR(const Bytes& au) {
    for (int t : nalTypes(au)) {
        if (t == 5) {
            return true;
        }
    }
    return false;
}

class X264EncoderTest : public ::testing::TestWithParam<const char*> {};

TEST_P(X264EncoderTest, DecodesBackToTheInputWithKeyFramesOnlyWhenAsked) {
    const int w = 320, h = 240;
    Collector out;
    auto encoder = makeH264Encoder({w, h, 4'000'000, 30}, out.handler(), {GetParam(), 1});
    EXPECT_TRUE(encoder->rejectedProperties().empty());
    ASSERT_TRUE(encoder->avcc().has_value());
    auto codec = encoder->codecString();
    ASSERT_TRUE(codec.has_value());
    EXPECT_EQ(codec->substr(0, 7), "avc1.4D") << "Main profile with every preset";

    test::H264Decoder decoder(*encoder->avcc());
    const int frames = 40;
    for (int i = 0; i < frames; ++i) {
        if (i == 10 || i == 25) {
            encoder->requestKeyframe();
            if (i == 25) {
                encoder->requestKeyframe();  // twice: still one key frame
            }
        }
        // A complete change of content at 18 must not bring a key frame (no scene cut).
        auto picture = makePicture(w, h, i >= 18 ? i + 17 : i);
        if (i >= 18) {
            std::memset(picture.dataY(), i * 5, static_cast<std::size_t>(w) * h / 3);
        }
        encoder->encode(picture, 1'000'000 + i * 33'333, 33'333);
        std::lock_guard lock(out.m);
        ASSERT_EQ(out.samples.size(), std::size_t(i + 1)) << "one sample per picture, at once";
        const auto& s = out.samples.back();
        EXPECT_EQ(s.ptsMicros, std::uint64_t(1'000'000 + i * 33'333));
        bool expectKey = i == 0 || i == 10 || i == 25;
        EXPECT_EQ(s.isKeyframe, expectKey) << "picture " << i;
        EXPECT_EQ(hasIDR(s.data), expectKey) << "picture " << i;
        auto decoded = decoder.decode(s.data);
        ASSERT_TRUE(decoded.has_value()) << "picture " << i;
        EXPECT_EQ(decoded->width, w);
        EXPECT_EQ(decoded->height, h);
        EXPECT_EQ(decoded->keyFrame, expectKey) << "picture " << i;
        double db = test::psnr(decoded->y.data(), picture.dataY(), decoded->y.size());
        EXPECT_GT(db, 30.0) << "picture " << i;
    }
    encoder->finish();
    encoder->finish();
    encoder->encode(makePicture(w, h, 0), 9'000'000, 33'333);
    std::lock_guard lock(out.m);
    EXPECT_EQ(out.samples.size(), std::size_t(frames)) << "nothing after finish";
}

INSTANTIATE_TEST_SUITE_P(Presets, X264EncoderTest, ::testing::Values("ultrafast", "superfast"));

TEST(X264Encoder, CodecStringAndAvccDescribeTheStream) {
    Collector out;
    auto encoder = makeH264Encoder({640, 360, 2'000'000, 30}, out.handler());
    auto avcc = *encoder->avcc();
    ASSERT_GE(avcc.size(), 11u);
    EXPECT_EQ(avcc[0], 1);
    EXPECT_EQ(avcc[4], 0xFF) << "4-byte NAL lengths";
    EXPECT_EQ(avcc[5] & 0x1F, 1) << "one SPS";
    // The codec string carries profile, constraints and level from the SPS.
    char expected[16];
    std::snprintf(expected, sizeof expected, "avc1.%02X%02X%02X", avcc[1], avcc[2], avcc[3]);
    EXPECT_EQ(*encoder->codecString(), expected);
    EXPECT_EQ(avcc[1], 77) << "Main profile";
}

TEST(X264Encoder, UpdateTakesEffectAndRefusalsAreRecorded) {
    Collector out;
    auto encoder = makeH264Encoder({320, 240, 4'000'000, 30}, out.handler());
    std::int64_t pts = 0;
    auto encodeOne = [&] {
        encoder->encode(makePicture(320, 240, int(pts / 1000)), pts, 33'333);
        pts += 33'333;
    };
    encodeOne();
    struct Step {
        std::int64_t bitrate;
        int fps;
        std::vector<std::string> newlyRefused;
    };
    const Step steps[] = {
        {1'000'000, 30, {}},
        {2'000'000, 30, {}},
        // x264 keeps the frame rate it was opened with, and says nothing about it.
        {2'000'000, 15, {"ExpectedFrameRate"}},
        // Under one kilobit per second is no rate at all.
        {500, 30, {"AverageBitRate", "DataRateLimits"}},
    };
    std::size_t known = 0;
    for (const auto& step : steps) {
        encoder->update(step.bitrate, step.fps);
        EXPECT_EQ(encoder->settings(), (H264Encoder::Settings{320, 240, step.bitrate, step.fps}));
        encodeOne();
        auto refused = encoder->rejectedProperties();
        ASSERT_GE(refused.size(), known);
        EXPECT_EQ(std::vector<std::string>(refused.begin() + long(known), refused.end()),
                  step.newlyRefused)
            << step.bitrate << " " << step.fps;
        known = refused.size();
    }
    // The stream goes on with the encoder's own values.
    encodeOne();
    std::lock_guard lock(out.m);
    EXPECT_EQ(out.samples.size(), 6u);
}

// Noise everywhere: the encoder spends whatever it is allowed.
I420Picture noisePicture(int w, int h, std::uint32_t seed) {
    I420Picture p(w, h);
    std::uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<std::uint8_t>(x);
    };
    for (int y = 0; y < h; ++y) {
        for (int i = 0; i < w; ++i) {
            p.dataY()[y * p.strideY() + i] = next();
        }
    }
    for (int y = 0; y < (h + 1) / 2; ++y) {
        for (int i = 0; i < p.strideUV(); ++i) {
            p.dataU()[y * p.strideUV() + i] = next();
            p.dataV()[y * p.strideUV() + i] = next();
        }
    }
    return p;
}

TEST(X264Encoder, RateAdjustedInPlaceFollowsThePicturesActuallyFed) {
    const int w = 320, h = 240;
    Collector out;
    auto encoder = makeH264Encoder({w, h, 2'000'000, 30}, out.handler());
    const auto avcc = *encoder->avcc();
    test::H264Decoder decoder(avcc);
    std::int64_t pts = 0;
    // Mean bits per picture over `count` pictures fed `interval` apart.
    auto feed = [&](int count, std::int64_t interval) {
        std::size_t first = 0;
        {
            std::lock_guard lock(out.m);
            first = out.samples.size();
        }
        for (int i = 0; i < count; ++i) {
            encoder->encode(noisePicture(w, h, std::uint32_t(pts / 1000)), pts, interval);
            pts += interval;
        }
        std::lock_guard lock(out.m);
        double bits = 0;
        for (std::size_t i = first; i < out.samples.size(); ++i) {
            bits += 8.0 * double(out.samples[i].data.size());
            EXPECT_TRUE(decoder.decode(out.samples[i].data).has_value()) << i;
        }
        return bits / double(out.samples.size() - first);
    };
    feed(15, 33'333);
    const double free = feed(30, 33'333);
    EXPECT_NEAR(free, 2'000'000.0 / 30, 0.25 * 2'000'000.0 / 30);

    // A slow link: 300 kbit/s over 6 pictures a second, a VBV window of a quarter second. The
    // stream stays the same one, and x264 (still at its 30 pictures a second) spends what one
    // picture in six a second may have.
    encoder->adjustRate(300'000, 75'000, 6, true);
    feed(6, 166'667);
    const double slow = feed(18, 166'667);
    // x264's average undershoots by a varying amount; without the compensation it would be a
    // fifth of this (300 kbit/s over 30 pictures a second).
    EXPECT_GE(slow, 0.6 * 300'000.0 / 6);
    EXPECT_LE(slow, 1.25 * 300'000.0 / 6);
    EXPECT_TRUE(encoder->rejectedProperties().empty());
    EXPECT_EQ(*encoder->avcc(), avcc);

    // A key frame asked for is still one, at once.
    encoder->requestKeyframe();
    feed(1, 166'667);
    {
        std::lock_guard lock(out.m);
        EXPECT_TRUE(out.samples.back().isKeyframe);
        EXPECT_TRUE(hasIDR(out.samples.back().data));
    }

    // Back to the full rate: the one-second window again.
    encoder->adjustRate(2'000'000, 2'000'000, 30, false);
    feed(15, 33'333);
    EXPECT_NEAR(feed(30, 33'333), free, 0.25 * free);
    EXPECT_TRUE(encoder->rejectedProperties().empty());
}

// A page of dark glyphs on white, twice the picture's height, and its window `top` rows down.
class TextPage {
  public:
    TextPage(int w, int h) : w_(w), h_(h), page_(std::size_t(w) * 2 * h, 235) {
        std::uint32_t seed = 5;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        std::vector<std::uint64_t> glyphs(64);
        for (auto& g : glyphs) {
            g = (std::uint64_t(next()) << 32 | next()) & ((std::uint64_t(1) << 35) - 1);
        }
        for (int line = 0; line * 14 + 11 < 2 * h; ++line) {
            const int length = 20 + int(next() >> 8) % 60;
            for (int c = 0; c < length && 8 + c * 8 + 5 < w; ++c) {
                const auto g = glyphs[(next() >> 8) % glyphs.size()];
                for (int b = 0; b < 35; ++b) {
                    if (g >> b & 1) {
                        page_[std::size_t(line * 14 + 4 + b / 5) * w + 8 + c * 8 + b % 5] = 32;
                    }
                }
            }
        }
    }
    I420Picture window(int top) const {
        I420Picture p(w_, h_);
        std::memcpy(p.dataY(), &page_[std::size_t(top) * w_], std::size_t(w_) * h_);
        std::memset(p.dataU(), 128, std::size_t(p.strideUV()) * ((h_ + 1) / 2));
        std::memset(p.dataV(), 128, std::size_t(p.strideUV()) * ((h_ + 1) / 2));
        return p;
    }

  private:
    int w_, h_;
    std::vector<std::uint8_t> page_;
};

// On a constrained link pictures are thinned and turned away: a scrolled page moves by uneven
// steps of 8 to 24 rows between two pictures. The same bits must still give a page that can be
// read, which the preset's small search alone does not.
TEST(X264Encoder, AConstrainedLinkStillFollowsAPageScrolledByUnevenSteps) {
    const int w = 640, h = 360;
    const TextPage page(w, h);
    const int steps[] = {8, 8, 16, 8, 24, 8, 12, 8, 16, 24};
    auto lastPictures = [&](bool constrained) {
        Collector out;
        auto encoder = makeH264Encoder({w, h, 600'000, 30}, out.handler());
        encoder->adjustRate(600'000, 150'000, 10, constrained);
        test::H264Decoder decoder(*encoder->avcc());
        std::vector<I420Picture> sources;
        int top = 0;
        for (int i = 0; i < 40; ++i) {
            sources.push_back(page.window(top));
            encoder->encode(sources.back(), std::int64_t(i) * 100'000, 100'000);
            top += steps[i % std::size(steps)];
        }
        std::lock_guard lock(out.m);
        EXPECT_EQ(out.samples.size(), sources.size());
        double sum = 0;
        int counted = 0;
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
            auto decoded = decoder.decode(out.samples[i].data);
            EXPECT_TRUE(decoded.has_value()) << i;
            if (decoded && i >= out.samples.size() - 10) {
                sum += test::psnr(decoded->y.data(), sources[i].dataY(), std::size_t(w) * h);
                ++counted;
            }
        }
        EXPECT_TRUE(encoder->rejectedProperties().empty());
        return counted > 0 ? sum / counted : 0.0;
    };
    const double narrow = lastPictures(false);
    const double wide = lastPictures(true);
    EXPECT_GE(wide, 35.0) << "the preset's own search gives " << narrow << " dB";
    EXPECT_GE(wide, narrow + 3.0);
}

TEST(X264Encoder, RefusesImpossibleSessions) {
    Collector out;
    try {
        makeH264Encoder({0, 240, 4'000'000, 30}, out.handler());
        FAIL() << "no error";
    } catch (const EncoderError& e) {
        EXPECT_EQ(e.kind(), EncoderError::Case::sessionCreation);
    }
}

}  // namespace
}  // namespace vazodizovo
