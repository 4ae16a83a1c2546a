/*
 * Runs AES-256-GCM through one OpenSSL cipher context per message. The constructor binds the key,
 * nonce and direction and feeds in the associated data, update then streams the text through in
 * pieces, and finishSeal or finishOpen, matching the mode given at construction, closes the
 * message. The other finish call throws. The cipher is fetched once and shared by every context.
 */
#include "core/crypto/aes_gcm.hpp"

#include <algorithm>
#include <climits>

namespace vazodizovo {
namespace {

// Fetched once: an implicit fetch on every message would cost more than a short encryption.
const EVP_CIPHER* cipher() {
    static const openssl::CipherPtr c(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!c) {
        throw CryptoFailure::library("EVP_CIPHER_fetch(AES-256-GCM)");
    }
    return c.get();
}

// EVP_CipherUpdate takes an int length, so longer spans are fed in pieces of at most this many
// bytes, each of which casts to int without overflow.
constexpr std::size_t kMaxPiece = INT_MAX / 2;

}  // namespace

AesGcm::AesGcm(Mode mode, std::span<const std::uint8_t, keySize> key,
               std::span<const std::uint8_t, nonceSize> nonce, ByteView associatedData)
    : ctx_(EVP_CIPHER_CTX_new()), mode_(mode) {
    if (!ctx_ || EVP_CipherInit_ex2(ctx_.get(), cipher(), key.data(), nonce.data(),
                                    mode == Mode::seal ? 1 : 0, nullptr) != 1) {
        throw CryptoFailure::library("EVP_CipherInit_ex2(AES-256-GCM)");
    }
    // Associated data goes in with a null output pointer, which GCM takes as authenticated-only
    // input, so it has to precede any text.
    while (!associatedData.empty()) {
        std::size_t n = std::min(associatedData.size(), kMaxPiece);
        int outLen = 0;
        if (EVP_CipherUpdate(ctx_.get(), nullptr, &outLen, associatedData.data(),
                             static_cast<int>(n)) != 1) {
            throw CryptoFailure::library("EVP_CipherUpdate(AES-256-GCM, aad)");
        }
        associatedData = associatedData.subspan(n);
    }
}

void AesGcm::update(ByteView in, std::uint8_t* out) {
    while (!in.empty()) {
        std::size_t n = std::min(in.size(), kMaxPiece);
        int outLen = 0;
        // GCM yields exactly as many bytes as each piece takes, so any other count counts as
        // failure; this is what lets `out` advance by n.
        if (EVP_CipherUpdate(ctx_.get(), out, &outLen, in.data(), static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outLen) != n) {
            throw CryptoFailure::library("EVP_CipherUpdate(AES-256-GCM)");
        }
        in = in.subspan(n);
        out += n;
    }
}

void AesGcm::finishSeal(std::span<std::uint8_t, tagSize> tag) {
    int outLen = 0;
    // The final call emits no bytes in GCM, and the tag can only be read after it.
    if (mode_ != Mode::seal || EVP_CipherFinal_ex(ctx_.get(), nullptr, &outLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                            tag.data()) != 1) {
        throw CryptoFailure::library("EVP_CipherFinal_ex(AES-256-GCM, seal)");
    }
}

bool AesGcm::finishOpen(std::span<const std::uint8_t, tagSize> tag) {
    // The expected tag must be set before the final call, where OpenSSL compares it; a mismatch
    // comes back as false, not as an exception.
    if (mode_ != Mode::open ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        throw CryptoFailure::library("EVP_CIPHER_CTX_ctrl(AES-256-GCM, tag)");
    }
    int outLen = 0;
    return EVP_CipherFinal_ex(ctx_.get(), nullptr, &outLen) == 1;
}

}  // namespace vazodizovo
