/*
 * Converts between the 36-character UUID text and its 16 bytes. parse walks the text and packs
 * each pair of hex digits into one byte, skipping the four hyphen positions. text() writes the
 * bytes back in lower case, with a hyphen before bytes 4, 6, 8 and 10.
 */
#include "core/support/uuid.hpp"

#include "core/support/text.hpp"

namespace vazodizovo {
namespace {

constexpr bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    Uuid u;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        int v = text::hexDigitValue(text[i]);
        if (v < 0) {
            return std::nullopt;
        }
        auto& b = u.bytes[nibble / 2];
        // An even nibble overwrites the byte with the high half, and an odd one ORs in the low
        // half: "3f" gives 0x3F. The 32 digits fill all 16 bytes.
        b = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : b | v);
        ++nibble;
    }
    return u;
}

std::string Uuid::text() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Bytes 4, 6, 8 and 10 begin the second to fifth groups, which are text positions 9, 14,
        // 19 and 24 after the hyphens at 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace vazodizovo
