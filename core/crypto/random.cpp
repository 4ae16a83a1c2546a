#include "core/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "core/crypto/openssl.hpp"

namespace vazodizovo {

void randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            throw CryptoFailure::randomUnavailable();
        }
        out = out.subspan(n);
    }
}

}  // namespace vazodizovo
