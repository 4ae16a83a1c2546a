/*
 * Converts between DecodedPicture and PNG files with libavcodec's PNG codec, using libswscale for
 * the colour conversion in both directions. savePng checks the plane sizes, converts I420 to RGB24
 * in a newly allocated frame, encodes it into a single packet and writes that packet out. loadPng
 * reads the whole file into a packet, decodes it in whatever pixel format the PNG holds, converts
 * that to RGB24 and copies the rows into a packed buffer. Each failure throws
 * ViewerError::pictureFile with the path and a short reason.
 */
#include "tools/dev-viewer/png_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "tools/dev-viewer/av_handles.hpp"
#include "tools/dev-viewer/viewer_error.hpp"

namespace vazodizovo::dev {

namespace {

// Deleter that lets the Scaler release its context with sws_freeContext.
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using av::Context;
using av::Frame;
using av::Packet;
using Scaler = std::unique_ptr<SwsContext, ScaleFree>;

// A PNG larger than this is not one the viewer wrote.
constexpr std::streamsize maxFileBytes = 64 << 20;

// Source and destination have the same size, so this only converts the format and never resizes.
// The flags ask for bicubic filtering, accurate rounding and full chroma interpolation. The result
// is null when libswscale refuses, and callers check for that.
Scaler scaler(int w, int h, AVPixelFormat from, AVPixelFormat to) {
    return Scaler(sws_getContext(w, h, from, w, h, to,
                                 SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                 nullptr, nullptr));
}

// Gives an empty frame when either allocation fails. Alignment 0 lets libavutil choose, so
// linesize may be larger than w*3.
Frame rgbFrame(int w, int h) {
    Frame f(av_frame_alloc());
    if (!f) {
        return f;
    }
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_RGB24;
    if (av_frame_get_buffer(f.get(), 0) < 0) {
        f.reset();
    }
    return f;
}

}  // namespace

void savePng(const DecodedPicture& picture, const std::string& path) {
    auto fail = [&](const char* why) { return ViewerError::pictureFile(path, why); };
    const int w = picture.width;
    const int h = picture.height;
    const auto cw = static_cast<std::size_t>((w + 1) / 2);
    const auto ch = static_cast<std::size_t>((h + 1) / 2);
    // The planes must have exactly the packed I420 sizes. For a 5×3 picture, y has 15 bytes, and u
    // and v each have 3×2=6.
    if (w <= 0 || h <= 0 || picture.y.size() != static_cast<std::size_t>(w) * std::size_t(h) ||
        picture.u.size() != cw * ch || picture.v.size() != cw * ch) {
        throw fail("image incohérente");
    }
    Frame rgb = rgbFrame(w, h);
    Scaler toRgb = scaler(w, h, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24);
    if (!rgb || !toRgb) {
        throw fail("conversion impossible");
    }
    const std::uint8_t* src[4] = {picture.y.data(), picture.u.data(), picture.v.data(), nullptr};
    // The strides equal the plane widths because DecodedPicture planes carry no row padding.
    const int srcStride[4] = {w, static_cast<int>(cw), static_cast<int>(cw), 0};
    sws_scale(toRgb.get(), src, srcStride, 0, h, rgb->data, rgb->linesize);

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    Context ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    Packet packet(av_packet_alloc());
    if (!ctx || !packet) {
        throw fail("pas d'encodeur PNG");
    }
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // The encoder needs a valid time base to open; with a single picture its value does not
    // matter.
    ctx->time_base = {1, 1};
    // One frame goes in and one encoded packet is expected straight back; if none is produced, the
    // save fails.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0 ||
        avcodec_send_frame(ctx.get(), rgb.get()) < 0 ||
        avcodec_receive_packet(ctx.get(), packet.get()) < 0) {
        throw fail("encodage PNG en échec");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(packet->data), packet->size);
    // Closing before the check makes a failure while flushing the last bytes show up as a write
    // error as well.
    out.close();
    if (!out) {
        throw fail("écriture impossible");
    }
}

RgbPicture loadPng(const std::string& path) {
    auto fail = [&](const char* why) { return ViewerError::pictureFile(path, why); };
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fail("lecture impossible");
    }
    in.seekg(0, std::ios::end);
    std::streamsize size = in.tellg();
    in.seekg(0);
    // The upper bound also keeps the size within the int that av_new_packet takes.
    if (size <= 0 || size > maxFileBytes) {
        throw fail("taille inattendue");
    }
    Packet packet(av_packet_alloc());
    // av_new_packet adds zeroed padding after the payload, which the PNG decoder may read.
    if (!packet || av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
        throw fail("mémoire insuffisante");
    }
    if (!in.read(reinterpret_cast<char*>(packet->data), size)) {
        throw fail("lecture impossible");
    }

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    Context ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    Frame frame(av_frame_alloc());
    if (!ctx || !frame || avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        throw fail("pas de décodeur PNG");
    }
    if (avcodec_send_packet(ctx.get(), packet.get()) < 0 ||
        avcodec_receive_frame(ctx.get(), frame.get()) < 0) {
        throw fail("PNG illisible");
    }
    const int w = frame->width;
    const int h = frame->height;
    Frame rgb = rgbFrame(w, h);
    // The decoded format is whatever the PNG stored, such as grey or RGBA, so it is converted to
    // RGB24 before being copied.
    Scaler toRgb = scaler(w, h, static_cast<AVPixelFormat>(frame->format), AV_PIX_FMT_RGB24);
    if (!rgb || !toRgb) {
        throw fail("conversion impossible");
    }
    sws_scale(toRgb.get(), frame->data, frame->linesize, 0, h, rgb->data, rgb->linesize);
    RgbPicture out;
    out.width = w;
    out.height = h;
    out.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    // Copies row by row so that the frame's linesize padding is dropped, leaving exactly w*3 bytes
    // per row.
    for (int row = 0; row < h; ++row) {
        std::memcpy(out.rgb.data() + static_cast<std::size_t>(row) * std::size_t(w) * 3,
                    rgb->data[0] + static_cast<std::ptrdiff_t>(row) * rgb->linesize[0],
                    static_cast<std::size_t>(w) * 3);
    }
    return out;
}

}  // namespace vazodizovo::dev
