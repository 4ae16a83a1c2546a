#pragma once
// Ownership of OpenSSL handles, secret buffers that are wiped, and the one error for failures
// inside the library itself (allocation, a missing algorithm, the random source).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/support/error.hpp"

namespace vazodizovo {

namespace openssl {

template <auto FreeFn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept {
        FreeFn(p);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

}  // namespace openssl

// A failure of the cryptographic library itself, not of the data it was given.
class CryptoFailure : public Error {
  public:
    enum class Case { randomUnavailable, library };

    static CryptoFailure randomUnavailable() {
        return {Case::randomUnavailable, "source d'aléa du système indisponible"};
    }
    // `operation` names the OpenSSL call for support.
    static CryptoFailure library(const std::string& operation) {
        return {Case::library, "échec interne de la bibliothèque cryptographique : " + operation};
    }

    Case kind() const noexcept { return case_; }

  private:
    CryptoFailure(Case c, std::string text) : Error(std::move(text)), case_(c) {}
    Case case_;
};

// Fixed-size key material wiped when it goes away.
template <std::size_t N>
class SecretArray {
  public:
    SecretArray() = default;
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { OPENSSL_cleanse(bytes_.data(), N); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    const std::array<std::uint8_t, N>& array() const { return bytes_; }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace vazodizovo
