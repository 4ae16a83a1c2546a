#pragma once
// The technician's H.264 decoder (libavcodec): the avcC record of MEDIA_CONFIG is its
// extradata, and each VIDEO sample is one length-prefixed access unit. Tests decode with it too.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/support/bytes.hpp"

namespace vazodizovo::dev {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;              // the decoder saw an IDR picture
    std::vector<std::uint8_t> y, u, v;  // tightly packed planes (I420)
};

class H264Decoder {
  public:
    // Throws ViewerError::decoderUnavailable when libavcodec refuses the record.
    explicit H264Decoder(ByteView avcc);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Empty when the access unit gives no clean picture: refused, damaged, or decoded from a
    // reference the decoder never had.
    std::optional<DecodedPicture> decode(ByteView accessUnit);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vazodizovo::dev
