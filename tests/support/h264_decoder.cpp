#include "tests/support/h264_decoder.hpp"

#ifdef OVANE_HAVE_AV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}
#endif

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vazodizovo::test {

#ifdef OVANE_HAVE_AV
struct H264Decoder::State {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

H264Decoder::H264Decoder(const std::vector<std::uint8_t>& avcc)
    : state_(std::make_unique<State>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        throw std::runtime_error("no H.264 decoder in libavcodec");
    }
    state_->ctx = avcodec_alloc_context3(codec);
    state_->ctx->extradata =
        static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(state_->ctx->extradata, avcc.data(), avcc.size());
    state_->ctx->extradata_size = static_cast<int>(avcc.size());
    state_->ctx->thread_count = 1;
    if (avcodec_open2(state_->ctx, codec, nullptr) < 0) {
        throw std::runtime_error("avcodec_open2 failed");
    }
    state_->packet = av_packet_alloc();
    state_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() = default;

std::optional<DecodedPicture> H264Decoder::decode(const std::vector<std::uint8_t>& accessUnit) {
    if (av_new_packet(state_->packet, static_cast<int>(accessUnit.size())) < 0) {
        return std::nullopt;
    }
    std::memcpy(state_->packet->data, accessUnit.data(), accessUnit.size());
    int sent = avcodec_send_packet(state_->ctx, state_->packet);
    av_packet_unref(state_->packet);
    if (sent < 0) {
        return std::nullopt;
    }
    if (avcodec_receive_frame(state_->ctx, state_->frame) < 0) {
        return std::nullopt;
    }
    const AVFrame* f = state_->frame;
    if (f->format != AV_PIX_FMT_YUV420P || (f->decode_error_flags != 0)) {
        av_frame_unref(state_->frame);
        return std::nullopt;
    }
    DecodedPicture p;
    p.width = f->width;
    p.height = f->height;
    p.keyFrame = f->key_frame != 0 && f->pict_type == AV_PICTURE_TYPE_I;
    auto copy = [](const std::uint8_t* src, int stride, int w, int h) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
        for (int row = 0; row < h; ++row) {
            std::memcpy(out.data() + static_cast<std::size_t>(row) * w, src + row * stride,
                        static_cast<std::size_t>(w));
        }
        return out;
    };
    p.y = copy(f->data[0], f->linesize[0], f->width, f->height);
    p.u = copy(f->data[1], f->linesize[1], (f->width + 1) / 2, (f->height + 1) / 2);
    p.v = copy(f->data[2], f->linesize[2], (f->width + 1) / 2, (f->height + 1) / 2);
    av_frame_unref(state_->frame);
    return p;
}
#else
struct H264Decoder::State {};
H264Decoder::H264Decoder(const std::vector<std::uint8_t>&) {
    throw std::runtime_error("built without libavcodec");
}
H264Decoder::~H264Decoder() = default;
std::optional<DecodedPicture> H264Decoder::decode(const std::vector<std::uint8_t>&) {
    return std::nullopt;
}
#endif

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0) {
        return std::numeric_limits<double>::infinity();
    }
    return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

}  // namespace vazodizovo::test
