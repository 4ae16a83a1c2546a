#pragma once
// UUIDs in their textual 8-4-4-4-12 form (RFC 9562). Random ones come from crypto (randomUuid).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vazodizovo {

struct Uuid {
    // In textual order.
    std::array<std::uint8_t, 16> bytes{};

    // Exactly 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case
    // elsewhere; no braces, no "urn:uuid:", no surrounding space.
    static std::optional<Uuid> parse(std::string_view text);

    // Lower case.
    std::string text() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace vazodizovo
