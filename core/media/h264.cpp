/*
 * Reads the profile, compatibility and level bytes that follow the SPS NAL header. They become
 * either the codec string or the head of an avcC record that carries the length-prefixed SPS and
 * PPS.
 */
#include "core/media/h264.hpp"

#include <cstdio>

namespace vazodizovo::H264 {

std::optional<std::string> codecString(ByteView sps) {
    if (sps.size() < 4) {
        return std::nullopt;
    }
    char text[16];
    // The 16-byte buffer holds "avc1.", six hex digits and the terminator.
    std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", unsigned(sps[1]), unsigned(sps[2]),
                  unsigned(sps[3]));
    return std::string(text);
}

std::optional<Bytes> buildAVCC(ByteView sps, const std::vector<Bytes>& pps, int nalLengthSize) {
    // These limits follow the record's fields: 16-bit parameter-set lengths, an 8-bit PPS count,
    // and a length size of 1, 2 or 4.
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFF ||
        (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4)) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(11 + sps.size());
    out.push_back(1);       // configurationVersion
    out.push_back(sps[1]);  // AVCProfileIndication
    out.push_back(sps[2]);  // profile_compatibility
    out.push_back(sps[3]);  // AVCLevelIndication
    // Reserved high bits are set and the length size minus one goes in the low two bits, so 4
    // gives 0xFF.
    out.push_back(static_cast<std::uint8_t>(0xFC | (nalLengthSize - 1)));
    out.push_back(0xE1);  // one SPS
    out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const auto& p : pps) {
        if (p.empty() || p.size() > 0xFFFF) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace vazodizovo::H264
