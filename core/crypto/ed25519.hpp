#pragma once
// Ed25519 signing keys over OpenSSL 3's EVP interface: generation, raw 32-byte import and export,
// signing and verification.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/crypto/openssl.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

inline constexpr std::size_t kEd25519KeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;

using Ed25519PublicKeyBytes = std::array<std::uint8_t, kEd25519KeyLength>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLength>;
using Ed25519PrivateKeyBytes = SecretArray<kEd25519KeyLength>;

class Ed25519PrivateKey {
  public:
    // A fresh key from the system's secure random generator. Throws CryptoFailure.
    static Ed25519PrivateKey generate();
    // Absent unless `raw` is exactly 32 bytes that OpenSSL accepts.
    static std::optional<Ed25519PrivateKey> fromRaw(ByteView raw);

    Ed25519PrivateKeyBytes rawRepresentation() const;
    Ed25519PublicKeyBytes publicKey() const;
    Ed25519Signature sign(ByteView message) const;

  private:
    explicit Ed25519PrivateKey(std::shared_ptr<const openssl::PkeyPtr> key);
    std::shared_ptr<const openssl::PkeyPtr> key_;
};

// Whether OpenSSL accepts `publicKey` as a raw Ed25519 public key.
bool ed25519IsValidPublicKey(ByteView publicKey);
// True only for a well-formed public key and a valid 64-byte signature of `message`.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace vazodizovo
