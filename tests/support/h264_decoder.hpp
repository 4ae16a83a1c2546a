#pragma once
// Tests decode the stream with the technician's own decoder (the development viewer's), the way
// the viewer does: the avcC record as extradata, length-prefixed access units.
#include <cstddef>
#include <cstdint>

#include "tools/dev-viewer/h264_decoder.hpp"

namespace vazodizovo::test {

using dev::DecodedPicture;
using dev::H264Decoder;

// Peak signal-to-noise ratio of two equally sized planes, in dB (inf when identical).
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

}  // namespace vazodizovo::test
