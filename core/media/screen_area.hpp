#pragma once
// Rectangles and bands of rows of a captured screen.
#include <algorithm>

namespace vazodizovo {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A band of whole rows, [top, bottom), in the captured rectangle's coordinates.
struct Rows {
    int top = 0, bottom = 0;
    bool empty() const noexcept { return bottom <= top; }
    // Grows to cover `other` too (and what lies between).
    void add(Rows other) {
        if (other.empty()) {
            return;
        }
        if (empty()) {
            *this = other;
        } else {
            top = std::min(top, other.top);
            bottom = std::max(bottom, other.bottom);
        }
    }
    friend bool operator==(const Rows&, const Rows&) = default;
};

}  // namespace vazodizovo
