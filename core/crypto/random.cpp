/*
 * Fills buffers from OpenSSL's RAND_bytes and builds version 4 UUIDs from sixteen random bytes.
 */
#include "core/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "core/crypto/openssl.hpp"

namespace vazodizovo {

void randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int count, so larger spans are filled in chunks of at most INT_MAX
        // bytes.
        std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            throw CryptoFailure::randomUnavailable();
        }
        out = out.subspan(n);
    }
}

Uuid randomUuid() {
    Uuid u;
    randomBytes(u.bytes);
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC variant
    return u;
}

}  // namespace vazodizovo
