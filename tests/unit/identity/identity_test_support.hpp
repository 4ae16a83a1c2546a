/*
 * Supplies the hex helpers, byte runs, RFC 8032 key and constant host id, timestamp, session key
 * and nonce from which the known-answer messages are built. FlakySecretStore passes every call to
 * a public InMemorySecretStore and only intercepts writes.
 */
#pragma once
// Fixed inputs shared by the identity tests, and a store that fails on a chosen write.
#include <string>

#include "core/crypto/ed25519.hpp"
#include "core/identity/secret_store.hpp"

namespace vazodizovo::testing_identity {

// Reads two hex digits at a time with std::stoi in base 16; a trailing odd digit is dropped and
// the characters are not checked first.
inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(ByteView bytes) {
    // Lowercase digits, high nibble first, to match the expected strings in the tests.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Returns first, first+1, … for count bytes; values past 255 wrap because of the cast.
inline Bytes range(std::uint8_t first, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// The key of the first Ed25519 test vector of RFC 8032.
inline const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The result of fromRaw is dereferenced without a check, so this relies on the 32-byte seed being
// accepted.
inline Ed25519PrivateKey fixedKey() {
    return *Ed25519PrivateKey::fromRaw(fromHex(kSeedHex));
}

inline const char* kHostID = "5f0c6b7e-3a1d-4e8f-9b2a-0c1d2e3f4a5b";
// Encoded in attestation messages as the eight bytes 000000006955b900.
inline const std::int64_t kTs = 1767225600;
inline Bytes sessionKey() {
    return range(0x20, 32);
}
inline Bytes fixedNonce() {
    return range(0xa0, 16);
}

// An in-memory store whose write number `failingWrite` (from 1) throws `error`.
class FlakySecretStore final : public SecretStore {
  public:
    FlakySecretStore(int failingWrite, SecretStoreError error)
        : failingWrite_(failingWrite), error_(std::move(error)) {}
    std::optional<Bytes> read(const std::string& account) override { return inner.read(account); }
    void write(ByteView data, const std::string& account) override {
        // attempts_ counts every write, including the one that throws, so only the
        // failingWrite_-th call fails; later writes reach inner again, and a value of 0 or less
        // never matches.
        if (++attempts_ == failingWrite_) {
            // The throwing write stores nothing in inner.
            throw error_;
        }
        inner.write(data, account);
    }
    void remove(const std::string& account) override { inner.remove(account); }
    std::set<std::string> accounts() override { return inner.accounts(); }

    // Public so that tests can seed or inspect the stored entries directly.
    InMemorySecretStore inner;

  private:
    int failingWrite_;
    int attempts_ = 0;
    SecretStoreError error_;
};

}  // namespace vazodizovo::testing_identity
