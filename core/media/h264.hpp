#pragma once
// H.264 stream description helpers: the codec string and the avcC record (ISO/IEC 14496-15).
#include <optional>
#include <string>
#include <vector>

#include "core/support/bytes.hpp"

namespace vazodizovo::H264 {

// "avc1.PPCCLL" from the SPS (NAL header first); none with fewer than 4 bytes.
std::optional<std::string> codecString(ByteView sps);

// The AVC decoder configuration record; none when the inputs cannot form one.
std::optional<Bytes> buildAVCC(ByteView sps, const std::vector<Bytes>& pps, int nalLengthSize);

}  // namespace vazodizovo::H264
