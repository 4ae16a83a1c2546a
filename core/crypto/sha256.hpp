#pragma once
#include <array>
#include <cstdint>

#include "core/support/bytes.hpp"

namespace vazodizovo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Throws CryptoFailure only if the library cannot run the digest.
Sha256Digest sha256(ByteView data);

}  // namespace vazodizovo
