#pragma once
// The stateless pieces of pointer handling: where a normalised position lands, which button an
// action means, and how wheel deltas are signed.
#include <cstdint>
#include <optional>

namespace vazodizovo {

struct ScreenPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Where the shared display lies in the global screen space, in points.
struct PointerGeometry {
    std::int64_t pointWidth = 0;
    std::int64_t pointHeight = 0;
    std::int64_t originX = 0;
    std::int64_t originY = 0;

    // Offset within the display for a position normalised to 0…65535 on each axis.
    ScreenPoint local(std::uint16_t x, std::uint16_t y) const;
    // The same position in global coordinates.
    ScreenPoint global(std::uint16_t x, std::uint16_t y) const;

    friend bool operator==(const PointerGeometry&, const PointerGeometry&) = default;
};

// Raw values are the button's bit in a pointer message's buttons mask.
enum class PointerButton : std::uint8_t { left = 1, right = 2, middle = 4 };

// Accepts exactly 1, 2 and 4.
std::optional<PointerButton> pointerButtonFrom(std::uint8_t raw);
// The platform's button number: left 0, right 1, middle (centre) 2.
int platformButtonNumber(PointerButton button);

enum class PointerAction : std::uint8_t { move = 0, down = 1, up = 2, scroll = 3 };

struct PointerResolver {
    // The button an action is about, from the previous and the current buttons masks.
    static PointerButton button(PointerAction action, std::uint8_t previous, std::uint8_t current);
};

struct WheelDeltas {
    std::int32_t vertical = 0;
    std::int32_t horizontal = 0;
    friend bool operator==(const WheelDeltas&, const WheelDeltas&) = default;
};

struct ScrollTranslator {
    // Lines, negated: widened first so that -32768 gives +32768.
    static WheelDeltas wheelDeltas(std::int16_t scrollX, std::int16_t scrollY);
};

}  // namespace vazodizovo
