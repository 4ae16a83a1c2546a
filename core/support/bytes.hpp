/*
 * Aliases for owned byte buffers and read-only byte views, with helpers that view text as bytes or
 * bytes as text.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vazodizovo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The view borrows the string's storage and dangles once it is gone.
inline ByteView asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asChars(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Copies, so the result outlives s.
inline Bytes toBytes(std::string_view s) {
    auto v = asBytes(s);
    return Bytes(v.begin(), v.end());
}

}  // namespace vazodizovo
