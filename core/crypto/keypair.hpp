#pragma once
// The ephemeral X25519 key pair of one connection attempt.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/crypto/session_keys.hpp"
#include "core/support/bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vazodizovo {

class Keypair {
  public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t saltSize = 16;

    // A fresh key from the secure random source.
    Keypair();
    // From 32 raw private-key bytes; ProtoError::badKeyLength for any other length or bytes the
    // library refuses.
    explicit Keypair(ByteView privateKeyBytes);

    const std::array<std::uint8_t, keySize>& publicBytes() const { return public_; }
    // base64url without padding: 43 characters.
    std::string publicKeyBase64URL() const;

    // Agrees with the peer's raw public key and derives the session keys with the 16 salt
    // bytes. Throws ProtoError: badKeyLength (peer key not 32 bytes or refused, salt not 16
    // bytes), nonContributoryKey (all-zero shared secret).
    std::shared_ptr<SessionKeys> derive(ByteView peerPublicKey, ByteView sessionID) const;
    // The same with the salt read from the session identifier's text (a UUID); one that does
    // not parse throws badKeyLength.
    std::shared_ptr<SessionKeys> derive(ByteView peerPublicKey, std::string_view sessionUUID) const;

  private:
    // Shared between copies: the key never changes once made.
    std::shared_ptr<EVP_PKEY> priv_;
    std::array<std::uint8_t, keySize> public_{};
};

}  // namespace vazodizovo
