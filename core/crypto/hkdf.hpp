#pragma once
// HKDF with SHA-256 (RFC 5869), as its two separate steps.
#include <cstdint>
#include <span>

#include "core/crypto/openssl.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::hkdf {

constexpr std::size_t prkSize = 32;

// PRK = HMAC-SHA256(salt, ikm).
SecretArray<prkSize> extract(ByteView salt, ByteView ikm);

// Fills `out` (at most 255 * 32 bytes) with the expansion of `prk` under `info`.
void expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

}  // namespace vazodizovo::hkdf
