#pragma once
// Four-word phrases for fixtures, made by the code that makes them for the tunnel.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto/fingerprint_words.hpp"

namespace vazodizovo::testing {

// The six fingerprint bytes of a 48-bit value, big-endian as the session keys hold them.
inline std::array<std::uint8_t, 6> rawFingerprint(std::uint64_t value) {
    std::array<std::uint8_t, 6> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(value >> (8 * (raw.size() - 1 - i)));
    }
    return raw;
}

// The phrase the tunnel hands over ("w1 · w2 · w3 · w4").
inline std::string fingerprintPhrase(std::uint64_t value) {
    return FingerprintWords::text(rawFingerprint(value));
}

// The same phrase's words, one by one.
inline std::vector<std::string> fingerprintWordsOf(std::uint64_t value) {
    return FingerprintWords::render(rawFingerprint(value));
}

}  // namespace vazodizovo::testing
