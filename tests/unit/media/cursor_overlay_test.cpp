#include "core/media/cursor_overlay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vazodizovo {
namespace {

// A monitor of 8 × 6 pixels placed at (100, 50) of the root window; the cursor's positions are
// root coordinates, as the server gives them.
const Rect kArea{100, 50, 8, 6};
constexpr int kStride = 8 * 4;

// Premultiplied ARGB, as the server gives cursor images: a row of opaque red, transparent,
// opaque red; a row of half-transparent white.
constexpr std::uint32_t kRed = 0xFFFF0000, kClear = 0x00000000, kHalfWhite = 0x80808080;
const std::vector<std::uint32_t> kImage{kRed, kClear, kRed, kHalfWhite, kHalfWhite, kHalfWhite};

std::vector<std::uint8_t> screen() {
    std::vector<std::uint8_t> pixels(kStride * kArea.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return pixels;
}

const std::uint8_t* at(const std::vector<std::uint8_t>& s, int x, int y) {
    return s.data() + y * kStride + x * 4;
}

TEST(CursorOverlay, CoversTheRowsOfTheAreaItLiesOn) {
    struct Case {
        const char* what;
        std::optional<std::pair<int, int>> at;  // none: no cursor given
        std::size_t pixels;
        Rows rows;
    };
    const Case cases[] = {
        {"no cursor yet", std::nullopt, 6, {}},
        {"inside", std::pair{102, 51}, 6, {1, 3}},
        {"partly above", std::pair{102, 49}, 6, {0, 1}},
        {"partly below", std::pair{102, 55}, 6, {5, 6}},
        {"partly left", std::pair{99, 51}, 6, {1, 3}},
        {"partly right", std::pair{107, 51}, 6, {1, 3}},
        {"left of the area", std::pair{96, 51}, 6, {}},
        {"below the area", std::pair{102, 56}, 6, {}},
        {"image missing pixels", std::pair{102, 51}, 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CursorOverlay cursor(kArea);
        if (c.at) {
            cursor.set(c.at->first, c.at->second, 3, 2, 1, kImage.data(), c.pixels);
        }
        EXPECT_EQ(cursor.rows(), c.rows);
    }
}

TEST(CursorOverlay, DrawsTheVisiblePartAndUndoPutsTheScreenBackExactly) {
    const auto original = screen();
    auto pixels = original;
    CursorOverlay cursor(kArea);
    // One column off the area's left edge: its second column lands on the area's first.
    cursor.set(99, 51, 3, 2, 7, kImage.data(), kImage.size());
    cursor.draw(pixels.data(), kStride);

    EXPECT_EQ(std::vector(at(pixels, 0, 1), at(pixels, 0, 1) + 3),
              std::vector(at(original, 0, 1), at(original, 0, 1) + 3));  // transparent
    const std::uint8_t* red = at(pixels, 1, 1);
    EXPECT_EQ(red[0], 0);  // B G R
    EXPECT_EQ(red[1], 0);
    EXPECT_EQ(red[2], 255);
    for (int x = 0; x < 2; ++x) {
        for (int channel = 0; channel < 3; ++channel) {
            const int under = at(original, x, 2)[channel];
            EXPECT_NEAR(at(pixels, x, 2)[channel], 128 + under / 2, 1) << x << ' ' << channel;
        }
    }
    for (int y = 0; y < kArea.height; ++y) {
        for (int x = (y == 1 || y == 2) ? 2 : 0; x < kArea.width; ++x) {
            EXPECT_EQ(std::vector(at(pixels, x, y), at(pixels, x, y) + 4),
                      std::vector(at(original, x, y), at(original, x, y) + 4))
                << "drawn outside the cursor at " << x << ',' << y;
        }
    }

    cursor.undo(pixels.data(), kStride);
    EXPECT_EQ(pixels, original);
    cursor.undo(pixels.data(), kStride);  // nothing drawn since: nothing to put back
    EXPECT_EQ(pixels, original);
}

TEST(CursorOverlay, DiffersWhenItMovesOrChangesShape) {
    CursorOverlay cursor(kArea);
    EXPECT_TRUE(cursor.differs(0, 0, 0));  // none held yet
    cursor.set(102, 51, 3, 2, 4, kImage.data(), kImage.size());
    EXPECT_FALSE(cursor.differs(102, 51, 4));
    EXPECT_TRUE(cursor.differs(103, 51, 4));
    EXPECT_TRUE(cursor.differs(102, 52, 4));
    EXPECT_TRUE(cursor.differs(102, 51, 5));
}

}  // namespace
}  // namespace vazodizovo
