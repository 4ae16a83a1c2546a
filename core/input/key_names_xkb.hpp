#pragma once
// The physical key behind each virtual key number, by its XKB key name. Key codes are physical
// positions: the server's own layout then gives the character (AZERTY included).
#include <cstdint>
#include <optional>
#include <string_view>

namespace vazodizovo {

// nullopt for a key no PC keyboard has (Fn).
std::optional<std::string_view> xkbKeyName(std::uint16_t virtualKey);

}  // namespace vazodizovo
