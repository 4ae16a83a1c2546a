#pragma once
// Ed25519 signing keys over OpenSSL 3's EVP interface: generation, raw 32-byte import and export,
// signing and verification.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/support/bytes.hpp"

namespace vazodizovo {

inline constexpr std::size_t kEd25519KeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;

using Ed25519PublicKeyBytes = std::array<std::uint8_t, kEd25519KeyLength>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLength>;

// Raw private key material: wiped from memory when released.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    ByteView view() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    void wipe() noexcept;

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return a.bytes_ == b.bytes_;
    }

  private:
    Bytes bytes_;
};

class Ed25519PrivateKey {
  public:
    // A fresh key from the system's secure random generator (throws std::runtime_error only if
    // OpenSSL itself fails).
    static Ed25519PrivateKey generate();
    // Absent unless `raw` is exactly 32 bytes that OpenSSL accepts.
    static std::optional<Ed25519PrivateKey> fromRaw(ByteView raw);

    SecretBytes rawRepresentation() const;
    Ed25519PublicKeyBytes publicKey() const;
    Ed25519Signature sign(ByteView message) const;

  private:
    struct Handle;
    explicit Ed25519PrivateKey(std::shared_ptr<const Handle> handle);
    std::shared_ptr<const Handle> handle_;
};

// True only for a well-formed 32-byte public key and a valid 64-byte signature of `message`.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);
// Whether OpenSSL accepts `publicKey` as an Ed25519 public key.
bool ed25519IsValidPublicKey(ByteView publicKey);

}  // namespace vazodizovo
