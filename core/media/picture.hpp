#pragma once
// A captured picture in the encoder's input format (I420, planar 4:2:0), at the output size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vazodizovo {

class I420Picture {
  public:
    I420Picture(int width, int height);

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    int strideY() const noexcept { return width_; }
    int strideUV() const noexcept { return (width_ + 1) / 2; }
    std::uint8_t* dataY() noexcept { return bytes_.data(); }
    std::uint8_t* dataU() noexcept { return bytes_.data() + planeY(); }
    std::uint8_t* dataV() noexcept { return bytes_.data() + planeY() + planeUV(); }
    const std::uint8_t* dataY() const noexcept { return bytes_.data(); }
    const std::uint8_t* dataU() const noexcept { return bytes_.data() + planeY(); }
    const std::uint8_t* dataV() const noexcept { return bytes_.data() + planeY() + planeUV(); }

  private:
    std::size_t planeY() const noexcept { return std::size_t(width_) * height_; }
    std::size_t planeUV() const noexcept { return std::size_t(strideUV()) * ((height_ + 1) / 2); }
    int width_;
    int height_;
    std::vector<std::uint8_t> bytes_;
};

// Scales `from` into `to` (at `to`'s size), box-filtered.
void scalePicture(const I420Picture& from, I420Picture& to);

// One delivered picture. The image is shared, read-only, and goes back to the capture's small
// pool when the last holder lets it go, so holding pictures throttles the capture.
struct CapturedSample {
    std::shared_ptr<const I420Picture> image;  // may be empty
    // Monotonic clock (steady_clock) in microseconds; empty when unknown.
    std::optional<std::int64_t> presentationMicros;
    std::int64_t durationMicros = 0;

    // In seconds, or not-a-number when the time is unknown.
    double presentationSeconds() const;
};

}  // namespace vazodizovo
