/*
 * Builds a DisplayInfo the way the platform would describe it, deriving point sizes from pixel
 * sizes and scale.
 */
#include "tests/support/fake_display_enumerator.hpp"

#include <cmath>

namespace vazodizovo::test {

DisplayInfo FakeDisplayEnumerator::display(int id, int pixelWidth, int pixelHeight, double scale,
                                           bool builtIn, int originX, int originY) {
    DisplayInfo d;
    d.id = id;
    d.cgDisplayID = static_cast<std::uint32_t>(100 + id);
    d.pixelWidth = pixelWidth;
    d.pixelHeight = pixelHeight;
    // The result is rounded to nearest: 2880 pixels at scale 2.0 give 1440 points, and 1366 at 1.5
    // give 911.
    d.pointWidth = static_cast<int>(std::lround(pixelWidth / scale));
    d.pointHeight = static_cast<int>(std::lround(pixelHeight / scale));
    d.originX = originX;
    d.originY = originY;
    d.scale = scale;
    d.name = DisplayInfo::nameFor(id, builtIn);
    return d;
}

}  // namespace vazodizovo::test
