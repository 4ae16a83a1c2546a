#include "core/media/picture.hpp"

#include <cmath>
#include <stdexcept>

namespace vazodizovo {

I420Picture::I420Picture(int width, int height) : width_(width), height_(height) {
    if (width <= 0 || height <= 0) {
        throw std::invalid_argument("I420Picture: empty size");
    }
    bytes_.resize(planeY() + 2 * planeUV());
}

double CapturedSample::presentationSeconds() const {
    if (!presentationMicros) {
        return std::nan("");
    }
    return static_cast<double>(*presentationMicros) / 1e6;
}

}  // namespace vazodizovo
