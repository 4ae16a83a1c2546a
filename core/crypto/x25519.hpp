#pragma once
// X25519 key agreement (RFC 7748) over EVP_PKEY.
#include <array>
#include <cstdint>
#include <optional>

#include "core/crypto/openssl.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::x25519 {

constexpr std::size_t keySize = 32;
using SharedSecret = SecretArray<keySize>;

// A fresh private key from the secure random source; throws CryptoFailure.
openssl::PkeyPtr generate();
// Null when the library refuses the bytes (any length but 32 among them).
openssl::PkeyPtr privateKey(ByteView raw);
openssl::PkeyPtr publicKey(ByteView raw);

std::array<std::uint8_t, keySize> publicBytes(const EVP_PKEY& key);

// The raw shared secret; nothing when the computation fails or gives all zeros (a peer key of
// small order), whatever the library's own check.
std::optional<SharedSecret> sharedSecret(EVP_PKEY& priv, EVP_PKEY& peer);

}  // namespace vazodizovo::x25519
