// The H.264 encoder on x264: real time (zero-latency tuning, no B-frames, no lookahead), Main
// profile with automatic level, average bit rate with a one-second VBV of the same size, key
// frames only on request, variable frame rate in microseconds, length-prefixed output.
#include <stdint.h>  // x264.h needs it first

#include <x264.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/media/h264_encoder.hpp"

namespace vazodizovo {
namespace {

struct X264Closer {
    void operator()(x264_t* h) const noexcept { x264_encoder_close(h); }
};
using X264Handle = std::unique_ptr<x264_t, X264Closer>;

int kbit(std::int64_t bitsPerSecond) {
    std::int64_t k = bitsPerSecond / 1000;
    return k > INT_MAX ? INT_MAX : (k < 0 ? 0 : static_cast<int>(k));
}

// Writes the settings' values into p. x264 keeps the frame rate it was opened with (`openedFPS`)
// and spends bit rate / that rate per picture: when fewer pictures come, the rates it is given
// grow in proportion so that the bits per second stay those asked for.
void setRateFields(x264_param_t& p, const H264Encoder::Settings& s, double openedFPS) {
    p.i_fps_num = static_cast<std::uint32_t>(s.maxFPS < 0 ? 0 : s.maxFPS);
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    const double perPicture =
        s.pictureRate > 0 && openedFPS > s.pictureRate ? openedFPS / s.pictureRate : 1.0;
    const auto rate = static_cast<std::int64_t>(double(s.maxBitrate) * perPicture);
    p.rc.i_bitrate = kbit(rate);
    p.rc.i_vbv_max_bitrate = kbit(rate);
    // One second at the ceiling, unless the link asks for a shorter window; never less than
    // one picture, which x264 would raise it to.
    std::int64_t buffer = s.bufferBits > 0 ? s.bufferBits : s.maxBitrate;
    if (openedFPS > 0) {
        buffer = std::max(buffer, static_cast<std::int64_t>(double(rate) / openedFPS) + 1000);
    }
    p.rc.i_vbv_buffer_size = kbit(buffer);
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.b_intra_refresh = 0;
    p.i_bframe = 0;
    p.rc.i_lookahead = 0;
    p.i_sync_lookahead = 0;
}

// The motion search. The preset's small diamond finds what moves a few pixels between two
// pictures, at 30 a second. On a constrained link pictures are thinned and turned away, so a
// scrolled page has moved two to six times as far, by uneven steps, and the diamond settles on
// the wrong line of text: the picture is then coded as new, blurred at the bits the link
// allows. The wider multi-hexagon search finds those steps (1080p text scrolled by 8 to 24
// pixels, 15 pictures a second at 1.7 Mbit/s: 35 dB once settled instead of 23) for about a
// tenth more time per picture, and there are fewer pictures. x264 takes both in place; it only
// refuses to leave a search it was opened with that is wider still, which these are not.
constexpr int wideSearchRange = 32;

struct MotionSearch {
    int method = 0;
    int range = 0;
};

// `preset`: the search the encoder was opened with, to come back to.
void setSearchFields(x264_param_t& p, bool constrained, MotionSearch preset) {
    p.analyse.i_me_method = constrained ? X264_ME_UMH : preset.method;
    p.analyse.i_me_range = constrained ? wideSearchRange : preset.range;
}

// The names of the settings whose read-back value differs from what was asked.
std::vector<std::string> refused(const x264_param_t& asked, const x264_param_t& got) {
    std::vector<std::string> names;
    auto check = [&](bool same, const char* name) {
        if (!same) {
            names.emplace_back(name);
        }
    };
    check(got.rc.i_lookahead == 0 && got.i_sync_lookahead == 0, "RealTime");
    check(got.i_bframe == 0, "AllowFrameReordering");
    check(got.analyse.b_transform_8x8 == 0 && got.i_cqm_preset == X264_CQM_FLAT &&
              got.b_interlaced == 0,
          "ProfileLevel");
    check(got.i_fps_num == asked.i_fps_num && got.i_fps_den == asked.i_fps_den,
          "ExpectedFrameRate");
    check(got.rc.i_rc_method == X264_RC_ABR && got.rc.i_bitrate == asked.rc.i_bitrate,
          "AverageBitRate");
    check(got.rc.i_vbv_max_bitrate == asked.rc.i_vbv_max_bitrate &&
              got.rc.i_vbv_buffer_size == asked.rc.i_vbv_buffer_size,
          "DataRateLimits");
    check(got.i_keyint_max == X264_KEYINT_MAX_INFINITE, "MaxKeyFrameInterval");
    check(got.i_scenecut_threshold == 0 && got.b_intra_refresh == 0, "MaxKeyFrameIntervalDuration");
    check(got.analyse.i_me_method == asked.analyse.i_me_method &&
              got.analyse.i_me_range == asked.analyse.i_me_range,
          "MotionSearch");
    return names;
}

class X264Encoder final : public H264Encoder {
  public:
    X264Encoder(Settings settings, SampleHandler onSample, const X264Tuning& tuning)
        : H264Encoder(settings, std::move(onSample)) {
        x264_param_t p;
        if (x264_param_default_preset(&p, tuning.preset.c_str(), "zerolatency") < 0) {
            throw EncoderError::sessionCreation(-1);
        }
        p.i_log_level = X264_LOG_NONE;
        // Main profile: CABAC on even where the preset turns it off (ultrafast would otherwise
        // produce constrained baseline); it also saves bits at the same quality.
        p.b_cabac = 1;
        p.i_threads = tuning.threads > 0 ? tuning.threads : X264_THREADS_AUTO;
        p.i_csp = X264_CSP_I420;
        p.i_width = settings.width;
        p.i_height = settings.height;
        p.b_vfr_input = 0;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000000;
        p.b_annexb = 0;          // 4-byte big-endian lengths instead of start codes
        p.b_repeat_headers = 0;  // SPS and PPS travel in the avcC record
        setRateFields(p, settings, settings.maxFPS);
        presetSearch_ = {p.analyse.i_me_method, p.analyse.i_me_range};
        setSearchFields(p, settings.constrained, presetSearch_);
        if (x264_param_apply_profile(&p, "main") < 0) {
            throw EncoderError::sessionCreation(-2);
        }
        handle_.reset(x264_encoder_open(&p));
        if (!handle_) {
            throw EncoderError::sessionCreation(-3);
        }
        x264_param_t got;
        x264_encoder_parameters(handle_.get(), &got);
        readFormat();
        sessionReady(refused(p, got), format_);
    }

    ~X264Encoder() override { finish(); }

  protected:
    std::int32_t submit(const I420Picture& picture, std::int64_t ptsMicros,
                        std::int64_t durationMicros, bool forceKeyframe) override {
        // x264 needs strictly increasing times; an unknown time follows the last one.
        std::int64_t pts =
            ptsMicros >= 0 ? ptsMicros : lastPts_ + std::max<std::int64_t>(1, durationMicros);
        if (havePts_ && pts <= lastPts_) {
            pts = lastPts_ + 1;
        }
        lastPts_ = pts;
        havePts_ = true;

        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = const_cast<std::uint8_t*>(picture.dataY());
        in.img.plane[1] = const_cast<std::uint8_t*>(picture.dataU());
        in.img.plane[2] = const_cast<std::uint8_t*>(picture.dataV());
        in.img.i_stride[0] = picture.strideY();
        in.img.i_stride[1] = picture.strideUV();
        in.img.i_stride[2] = picture.strideUV();
        in.i_pts = pts;
        in.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;

        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        int bytes = x264_encoder_encode(handle_.get(), &nals, &count, &in, &out);
        if (asked_) {
            x264_param_t got;
            x264_encoder_parameters(handle_.get(), &got);
            recordRejected(refused(*asked_, got));
            asked_.reset();
        }
        if (bytes < 0) {
            return bytes;
        }
        if (bytes > 0 && count > 0) {
            // The payloads of one call are contiguous.
            Bytes data(nals[0].p_payload, nals[0].p_payload + bytes);
            handleOutput(std::move(data), out.b_keyframe != 0, out.i_pts, format_);
        }
        return 0;
    }

    void applySettings(const Settings& settings) override {
        x264_param_t p;
        x264_encoder_parameters(handle_.get(), &p);
        const double opened = p.i_fps_den > 0 ? double(p.i_fps_num) / p.i_fps_den : 0.0;
        setRateFields(p, settings, opened);
        setSearchFields(p, settings.constrained, presetSearch_);
        // x264 takes a new configuration with the next picture, and success does not mean
        // every field was taken: the values are read back after that picture.
        x264_encoder_reconfig(handle_.get(), &p);
        asked_ = p;
    }

    void closeSession() override { handle_.reset(); }

  private:
    void readFormat() {
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(handle_.get(), &nals, &count) < 0) {
            return;  // no description: the first output reports it
        }
        FormatDescription d;
        d.nalLengthSize = 4;
        for (int i = 0; i < count; ++i) {
            const auto& n = nals[i];
            if ((n.i_type == NAL_SPS || n.i_type == NAL_PPS) && n.i_payload > 4) {
                Bytes unit(n.p_payload + 4, n.p_payload + n.i_payload);
                if (n.i_type == NAL_SPS) {
                    d.parameterSets.insert(d.parameterSets.begin(), std::move(unit));
                } else {
                    d.parameterSets.push_back(std::move(unit));
                }
            }
        }
        format_ = std::move(d);
    }

    X264Handle handle_;
    std::optional<FormatDescription> format_;
    std::optional<x264_param_t> asked_;
    MotionSearch presetSearch_;
    std::int64_t lastPts_ = 0;
    bool havePts_ = false;
};

}  // namespace

std::shared_ptr<H264Encoder> makeH264Encoder(H264Encoder::Settings settings,
                                             H264Encoder::SampleHandler onSample,
                                             const X264Tuning& tuning) {
    if (settings.width <= 0 || settings.height <= 0) {
        throw EncoderError::sessionCreation(-4);
    }
    return std::make_shared<X264Encoder>(settings, std::move(onSample), tuning);
}

}  // namespace vazodizovo
