#pragma once
// Key code strings (UI Events "code" names) to the program's virtual key numbers.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vazodizovo {

struct KeyMap {
    struct Entry {
        std::string_view code;
        std::uint16_t virtualKey;
    };

    // Exact, case-sensitive lookup; no entry for any other string.
    static std::optional<std::uint16_t> keyCode(std::string_view code);
    // All entries, in table order.
    static std::span<const Entry> entries();
};

// Platform event flags for a key message's modifiers mask (bits 1, 2, 4, 8; others ignored).
namespace KeyFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
std::uint64_t fromModifiers(std::uint8_t mods);
}  // namespace KeyFlags

}  // namespace vazodizovo
