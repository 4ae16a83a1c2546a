/*
 * Keeps the pointer image and position, works out where it overlaps the captured area, blends it
 * into a BGRX buffer and restores the covered pixels afterwards. set decides whether it can be
 * drawn; draw saves what it covers before blending, and undo copies that back.
 */
#include "core/media/cursor_overlay.hpp"

#include <libyuv.h>

#include <algorithm>

namespace vazodizovo {

bool CursorOverlay::differs(int x, int y, std::uint32_t serial) const noexcept {
    return !have_ || x != x_ || y != y_ || serial != serial_;
}

void CursorOverlay::set(int x, int y, int width, int height, std::uint32_t serial,
                        const std::uint32_t* pixels, std::size_t count) {
    image_.assign(pixels, pixels + count);
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    serial_ = serial;
    // A cursor whose pixel count does not match its size, or whose size is negative, is held but
    // never drawn.
    have_ = width >= 0 && height >= 0 && count == std::size_t(width) * std::size_t(height);
}

Rect CursorOverlay::visible() const noexcept {
    if (!have_) {
        return {};
    }
    // Intersects the cursor with the area: with the area at x 100 and a 32-wide cursor at x 90,
    // columns 100 to 122 remain, giving x 0 and width 22.
    const int left = std::max(x_, area_.x);
    const int top = std::max(y_, area_.y);
    const int right = std::min(x_ + width_, area_.x + area_.width);
    const int bottom = std::min(y_ + height_, area_.y + area_.height);
    if (left >= right || top >= bottom) {
        return {};
    }
    return {left - area_.x, top - area_.y, right - left, bottom - top};
}

Rows CursorOverlay::rows() const noexcept {
    const Rect r = visible();
    return r.width > 0 ? Rows{r.y, r.y + r.height} : Rows{};
}

void CursorOverlay::draw(std::uint8_t* screen, int stride) {
    drawn_ = visible();
    if (drawn_.width <= 0) {
        return;
    }
    std::uint8_t* dst = screen + std::size_t(drawn_.y) * stride + std::size_t(drawn_.x) * 4;
    under_.resize(std::size_t(drawn_.width) * drawn_.height * 4);
    // Saves the covered pixels first, so undo can restore them byte for byte.
    libyuv::ARGBCopy(dst, stride, under_.data(), drawn_.width * 4, drawn_.width, drawn_.height);
    // The cursor's pixels are premultiplied ARGB, as ARGBBlend expects.
    const auto* src =
        reinterpret_cast<const std::uint8_t*>(image_.data()) +
        (std::size_t(drawn_.y + area_.y - y_) * width_ + std::size_t(drawn_.x + area_.x - x_)) * 4;
    libyuv::ARGBBlend(src, width_ * 4, dst, stride, dst, stride, drawn_.width, drawn_.height);
}

void CursorOverlay::undo(std::uint8_t* screen, int stride) {
    if (drawn_.width <= 0) {
        return;
    }
    libyuv::ARGBCopy(under_.data(), drawn_.width * 4,
                     screen + std::size_t(drawn_.y) * stride + std::size_t(drawn_.x) * 4, stride,
                     drawn_.width, drawn_.height);
    // Cleared so a second undo without a draw changes nothing.
    drawn_ = {};
}

}  // namespace vazodizovo
