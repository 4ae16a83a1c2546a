/*
 * Computes the peak signal-to-noise ratio of two byte planes from their summed squared error.
 */
#include "tests/support/h264_decoder.hpp"

#include <cmath>
#include <limits>

namespace vazodizovo::test {

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Identical planes, or a zero count, give infinity rather than a division by zero.
    if (sum == 0) {
        return std::numeric_limits<double>::infinity();
    }
    return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

}  // namespace vazodizovo::test
