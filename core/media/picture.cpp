/*
 * Allocates I420 pictures as a single buffer holding three planes, and scales between pictures
 * with libyuv.
 */
#include "core/media/picture.hpp"

#include <libyuv.h>

#include <cmath>
#include <stdexcept>

namespace vazodizovo {

I420Picture::I420Picture(int width, int height) : width_(width), height_(height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("I420Picture: empty size");
    }
    // The planes are laid out Y, U, V, one after another. Chroma uses rounded-up halves, so a 5x3
    // picture takes 15 + 2*(3*2) = 27 bytes.
    bytes_.resize(planeY() + 2 * planeUV());
}

// Both sizes are read from the pictures themselves, so any source size can be scaled to any target
// size.
void scalePicture(const I420Picture& from, I420Picture& to) {
    libyuv::I420Scale(from.dataY(), from.strideY(), from.dataU(), from.strideUV(), from.dataV(),
                      from.strideUV(), from.width(), from.height(), to.dataY(), to.strideY(),
                      to.dataU(), to.strideUV(), to.dataV(), to.strideUV(), to.width(), to.height(),
                      libyuv::kFilterBox);
}

double CapturedSample::presentationSeconds() const {
    if (!presentationMicros) {
        return std::nan("");
    }
    return static_cast<double>(*presentationMicros) / 1e6;
}

}  // namespace vazodizovo
