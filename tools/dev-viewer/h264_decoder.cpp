/*
 * Wraps libavcodec's H.264 decoder. The constructor gives the avcC record to the codec as its
 * extradata and opens it single-threaded with low delay. Each decode call then pushes one access
 * unit through the packet and frame held in State, and copies a clean YUV420P picture into tightly
 * packed planes. The packet and frame are reused on every call and released after each one, so no
 * picture is kept between calls. Any failure inside decode gives an empty result instead of an
 * exception.
 */
#include "tools/dev-viewer/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <limits>

#include "tools/dev-viewer/av_handles.hpp"
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo::dev {

namespace {

// Rows in the source are stride bytes apart, with stride at least w, and only the first w bytes of
// each row are kept. For example, w=5, stride=32, h=3 gives 15 bytes.
std::vector<std::uint8_t> plane(const std::uint8_t* src, int stride, int w, int h) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int row = 0; row < h; ++row) {
        std::memcpy(out.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w),
                    src + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(w));
    }
    return out;
}

}  // namespace

// The av handles free the context, packet and frame when State is destroyed, so every throw in the
// constructor releases whatever was already allocated.
struct H264Decoder::State {
    av::Context ctx;
    av::Packet packet{av_packet_alloc()};
    av::Frame frame{av_frame_alloc()};
};

H264Decoder::H264Decoder(ByteView avcc) : state_(std::make_unique<State>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        throw ViewerError::decoderUnavailable("libavcodec n'a pas de décodeur H.264");
    }
    if (!state_->packet || !state_->frame) {
        throw ViewerError::decoderUnavailable("mémoire insuffisante");
    }
    // The cap keeps the size, plus the padding, within the int that extradata_size and packet
    // sizes use.
    if (avcc.empty() || avcc.size() > std::size_t(std::numeric_limits<int>::max()) / 2) {
        throw ViewerError::decoderUnavailable("enregistrement avcC vide ou démesuré");
    }
    state_->ctx.reset(avcodec_alloc_context3(codec));
    if (!state_->ctx) {
        throw ViewerError::decoderUnavailable("mémoire insuffisante");
    }
    // libavcodec may read past the end of extradata, so the buffer needs
    // AV_INPUT_BUFFER_PADDING_SIZE extra bytes, zeroed here by av_mallocz.
    auto* extradata =
        static_cast<std::uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata) {
        throw ViewerError::decoderUnavailable("mémoire insuffisante");
    }
    std::memcpy(extradata, avcc.data(), avcc.size());
    // Owned by the context from here on.
    state_->ctx->extradata = extradata;
    state_->ctx->extradata_size = static_cast<int>(avcc.size());
    // One picture in, one picture out: no frame threading, no reordering delay.
    state_->ctx->thread_count = 1;
    state_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(state_->ctx.get(), codec, nullptr) < 0) {
        throw ViewerError::decoderUnavailable("enregistrement avcC refusé");
    }
}

H264Decoder::~H264Decoder() = default;

std::optional<DecodedPicture> H264Decoder::decode(ByteView accessUnit) {
    if (accessUnit.empty() ||
        accessUnit.size() > std::size_t(std::numeric_limits<int>::max()) / 2) {
        return std::nullopt;
    }
    AVPacket* packet = state_->packet.get();
    // av_new_packet allocates the payload plus zeroed padding, which the decoder expects after the
    // data.
    if (av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) {
        return std::nullopt;
    }
    std::memcpy(packet->data, accessUnit.data(), accessUnit.size());
    int sent = avcodec_send_packet(state_->ctx.get(), packet);
    // The packet is released right after sending, whether or not sending succeeded, so the same
    // packet is empty for the next call.
    av_packet_unref(packet);
    if (sent < 0) {
        return std::nullopt;
    }
    AVFrame* f = state_->frame.get();
    // Any failure here, including the decoder asking for more input, gives an empty result; with
    // low delay and one thread a picture normally comes out at once.
    if (avcodec_receive_frame(state_->ctx.get(), f) < 0) {
        return std::nullopt;
    }
    std::optional<DecodedPicture> out;
    // A damaged picture, or one concealed over a reference that never arrived, is not clean.
    if (f->format == AV_PIX_FMT_YUV420P && f->decode_error_flags == 0 &&
        (f->flags & AV_FRAME_FLAG_CORRUPT) == 0) {
        DecodedPicture p;
        p.width = f->width;
        p.height = f->height;
        // A picture counts as a key frame only when the frame is marked key and its picture type
        // is I.
        p.keyFrame = f->key_frame != 0 && f->pict_type == AV_PICTURE_TYPE_I;
        // Chroma planes are half size, rounded up: a 1921×1081 picture has 961×541 chroma planes.
        int cw = (f->width + 1) / 2;
        int ch = (f->height + 1) / 2;
        p.y = plane(f->data[0], f->linesize[0], f->width, f->height);
        p.u = plane(f->data[1], f->linesize[1], cw, ch);
        p.v = plane(f->data[2], f->linesize[2], cw, ch);
        out = std::move(p);
    }
    // Releases the frame's buffers so the next receive can fill it again.
    av_frame_unref(f);
    return out;
}

}  // namespace vazodizovo::dev
