/*
 * Wraps X25519 over OpenSSL's EVP_PKEY: makes or imports keys, exports raw public bytes and
 * computes the shared secret. On failure, imports return null and agreement returns an empty
 * optional, which leaves the choice of error to the caller; generate and publicBytes throw
 * CryptoFailure.
 */
#include "core/crypto/x25519.hpp"

namespace vazodizovo::x25519 {

openssl::PkeyPtr generate() {
    openssl::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) {
        throw CryptoFailure::library("EVP_PKEY_Q_keygen(X25519)");
    }
    return key;
}

openssl::PkeyPtr privateKey(ByteView raw) {
    // Checked here, so a wrong length gives null without reaching the library.
    if (raw.size() != keySize) {
        return nullptr;
    }
    return openssl::PkeyPtr(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

openssl::PkeyPtr publicKey(ByteView raw) {
    if (raw.size() != keySize) {
        return nullptr;
    }
    return openssl::PkeyPtr(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

std::array<std::uint8_t, keySize> publicBytes(const EVP_PKEY& key) {
    std::array<std::uint8_t, keySize> out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(&key, out.data(), &len) != 1 || len != keySize) {
        throw CryptoFailure::library("EVP_PKEY_get_raw_public_key(X25519)");
    }
    return out;
}

std::optional<SharedSecret> sharedSecret(EVP_PKEY& priv, EVP_PKEY& peer) {
    openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &priv, nullptr));
    SharedSecret secret;
    std::size_t len = secret.size();
    // A failure at any step, or a secret of other than 32 bytes, yields nothing rather than an
    // exception.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), &peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != keySize) {
        return std::nullopt;
    }
    // ORs every byte without stopping early; the result is zero only when all 32 bytes are zero.
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < keySize; ++i) {
        any |= secret.data()[i];
    }
    if (any == 0) {
        return std::nullopt;
    }
    return secret;
}

}  // namespace vazodizovo::x25519
