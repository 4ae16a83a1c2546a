#pragma once
// The system's secure random source.
#include <array>
#include <cstdint>
#include <span>

#include "core/support/uuid.hpp"

namespace vazodizovo {

// Fills `out`; throws CryptoFailure::randomUnavailable when the source fails.
void randomBytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> randomArray() {
    std::array<std::uint8_t, N> a;
    randomBytes(a);
    return a;
}

// Version 4 (RFC 9562).
Uuid randomUuid();

}  // namespace vazodizovo
