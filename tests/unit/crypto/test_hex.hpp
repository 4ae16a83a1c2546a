/*
 * Decodes a hex string into Bytes for test vectors, two digits per byte with the first as the high
 * nibble. Spaces and colons are skipped anywhere, and a non-hex character or a leftover single
 * digit throws std::invalid_argument.
 */
#pragma once
#include <stdexcept>
#include <string_view>

#include "core/support/bytes.hpp"

namespace vazodizovo::testing {

inline Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    Bytes out;
    // A value of -1 means no high digit is waiting for its partner.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            continue;
        }
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd hex");
    }
    return out;
}

}  // namespace vazodizovo::testing
