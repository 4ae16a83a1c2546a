#pragma once
// The four French words both ends read aloud to compare their session fingerprints.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vazodizovo {

struct FingerprintWords {
    static constexpr std::size_t wordCount = 4;
    static constexpr unsigned indexBits = 11;
    static constexpr std::size_t listSize = std::size_t{1} << indexBits;
    // Space, U+00B7 MIDDLE DOT, space.
    static constexpr std::string_view separator = " \xC2\xB7 ";

    using Raw = std::span<const std::uint8_t, 6>;

    // The embedded list, split once on first use. The list is checked then (2048 distinct
    // ascending lower-case words); a broken build throws std::logic_error rather than showing
    // words the other end does not have.
    static const std::vector<std::string_view>& words();

    // Consecutive 11-bit groups from the most significant bit of the 48-bit big-endian value;
    // the last four bits are not used.
    static std::array<std::size_t, wordCount> indexes(Raw raw);
    static std::vector<std::string> render(Raw raw);
    static std::string text(Raw raw);
    // The words of a phrase made by text(), in order: the one place the phrase is cut, on
    // `separator` only (a word never holds it).
    static std::vector<std::string> split(std::string_view phrase);
};

}  // namespace vazodizovo
