#pragma once
// The last decoded picture as a PNG file, and back (libavcodec's PNG codec, libswscale for the
// colours): what --save-png writes and what a test reads to check it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/dev-viewer/h264_decoder.hpp"

namespace vazodizovo::dev {

struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // packed R, G, B rows

    std::array<int, 3> at(int x, int y) const {
        auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)) *
                 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Throws ViewerError::pictureFile.
void savePng(const DecodedPicture& picture, const std::string& path);
RgbPicture loadPng(const std::string& path);

}  // namespace vazodizovo::dev
