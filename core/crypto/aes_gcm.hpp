#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag, as a stream: the associated data first,
// then the text in as many pieces as the caller likes, then the tag. Pieces let a caller
// encrypt straight into the buffer it will send, a cache-sized piece at a time.
#include <cstdint>
#include <span>

#include "core/crypto/openssl.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo {

class AesGcm {
  public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;

    enum class Mode { seal, open };

    // Throws CryptoFailure when the library cannot set up the cipher.
    AesGcm(Mode mode, std::span<const std::uint8_t, keySize> key,
           std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData);

    // Encrypts (seal) or decrypts (open) `in` into `out`, which holds in.size() bytes; `out`
    // may be `in` itself but must not otherwise overlap it.
    void update(ByteView in, std::uint8_t* out);

    void finishSeal(std::span<std::uint8_t, tagSize> tag);
    // False when the tag does not authenticate what was decrypted.
    [[nodiscard]] bool finishOpen(std::span<const std::uint8_t, tagSize> tag);

  private:
    openssl::CipherCtxPtr ctx_;
    Mode mode_;
};

}  // namespace vazodizovo
