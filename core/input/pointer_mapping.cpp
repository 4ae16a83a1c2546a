/*
 * Stateless helpers turn pointer messages into platform terms. They scale a 0…65535 position onto
 * a display's points and pick the button an action refers to from two button masks. They also map
 * buttons to platform numbers and negate wheel deltas.
 */
#include "core/input/pointer_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace vazodizovo {
namespace {

// Maps 0…65535 onto 0…size-1. With size 1920, 65535 gives 1919 and 32768 gives round(959.51) =
// 960. A size of 0 or 1 always gives 0.
double axis(std::int64_t size, std::uint16_t c) {
    // Multiply first, divide second: 65535 lands exactly on the last point.
    double f = static_cast<double>(std::max<std::int64_t>(size, 1) - 1);
    return std::round((f * static_cast<double>(c)) / 65535.0);
}

// When several bits are set, left wins over right, and right wins over middle.
std::optional<PointerButton> first(std::uint8_t mask) {
    if (mask & 1) {
        return PointerButton::left;
    }
    if (mask & 2) {
        return PointerButton::right;
    }
    if (mask & 4) {
        return PointerButton::middle;
    }
    return std::nullopt;
}

}  // namespace

ScreenPoint PointerGeometry::local(std::uint16_t x, std::uint16_t y) const {
    return {axis(pointWidth, x), axis(pointHeight, y)};
}

// The origin is added after rounding, so the result is always a whole number of points.
ScreenPoint PointerGeometry::global(std::uint16_t x, std::uint16_t y) const {
    ScreenPoint p = local(x, y);
    return {static_cast<double>(originX) + p.x, static_cast<double>(originY) + p.y};
}

std::optional<PointerButton> pointerButtonFrom(std::uint8_t raw) {
    switch (raw) {
        case 1:
            return PointerButton::left;
        case 2:
            return PointerButton::right;
        case 4:
            return PointerButton::middle;
        default:
            return std::nullopt;
    }
}

int platformButtonNumber(PointerButton button) {
    switch (button) {
        case PointerButton::left:
            return 0;
        case PointerButton::right:
            return 1;
        case PointerButton::middle:
            return 2;
    }
    // Reached only for a value outside the three enumerators, which is then treated as left.
    return 0;
}

// For down, the newly pressed bit is chosen: previous 1 and current 3 gives right. If nothing is
// new, the first held button is taken instead. Up looks at released bits in the same way. If the
// masks name no button at all, the result falls back to left.
PointerButton PointerResolver::button(PointerAction action, std::uint8_t previous,
                                      std::uint8_t current) {
    std::optional<PointerButton> b;
    switch (action) {
        case PointerAction::down:
            b = first(current & ~previous);
            if (!b) {
                b = first(current);
            }
            break;
        case PointerAction::up:
            b = first(previous & ~current);
            if (!b) {
                b = first(previous);
            }
            break;
        case PointerAction::move:
        case PointerAction::scroll:
            b = first(current);
            break;
    }
    return b.value_or(PointerButton::left);
}

// The axes swap places in the result: vertical comes from scrollY and horizontal from scrollX.
WheelDeltas ScrollTranslator::wheelDeltas(std::int16_t scrollX, std::int16_t scrollY) {
    return {-static_cast<std::int32_t>(scrollY), -static_cast<std::int32_t>(scrollX)};
}

}  // namespace vazodizovo
