#pragma once
// The pointer drawn into a captured screen buffer (BGRX, 4 bytes a pixel). The screen's pixels
// under it are kept while it is drawn, so the buffer can be put back exactly: the comparison
// against missed changes reads the screen as grabbed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/media/screen_area.hpp"

namespace vazodizovo {

class CursorOverlay {
  public:
    // `area`: the captured rectangle, in the coordinates cursor positions are given in.
    explicit CursorOverlay(Rect area) : area_(area) {}

    // Whether a cursor whose top-left corner is at (x, y), of this image serial, differs from
    // the one held (always, while none is held).
    bool differs(int x, int y, std::uint32_t serial) const noexcept;
    // Holds a new cursor: `count` premultiplied ARGB pixels of `width` × `height`. One whose
    // pixels do not fill it is not drawn.
    void set(int x, int y, int width, int height, std::uint32_t serial, const std::uint32_t* pixels,
             std::size_t count);

    // The rows of the area it covers when drawn; empty when there is nothing to draw there.
    Rows rows() const noexcept;
    // Blends it into `screen` (the area's pixels, `stride` bytes a row), keeping what it covers.
    void draw(std::uint8_t* screen, int stride);
    // Puts back what the last draw() covered; nothing when nothing was drawn.
    void undo(std::uint8_t* screen, int stride);

  private:
    // Where it lies on the area, in the area's coordinates; empty when not drawn.
    Rect visible() const noexcept;

    Rect area_;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    std::uint32_t serial_ = 0;
    bool have_ = false;
    std::vector<std::uint32_t> image_;
    Rect drawn_;                       // where the last draw() blended it
    std::vector<std::uint8_t> under_;  // the screen's pixels there (kept: no allocation a picture)
};

}  // namespace vazodizovo
