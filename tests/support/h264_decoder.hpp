#pragma once
// A real H.264 decoder for tests (libavcodec), fed with length-prefixed access units and the
// avcC record as extradata, the way the technician's viewer decodes the stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vazodizovo::test {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;              // the decoder saw an IDR picture
    std::vector<std::uint8_t> y, u, v;  // tightly packed planes (I420)
};

class H264Decoder {
  public:
    explicit H264Decoder(const std::vector<std::uint8_t>& avcc);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Empty when the access unit cannot be decoded into a picture.
    std::optional<DecodedPicture> decode(const std::vector<std::uint8_t>& accessUnit);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Peak signal-to-noise ratio of two equally sized planes, in dB (inf when identical).
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

}  // namespace vazodizovo::test
