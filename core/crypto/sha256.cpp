/*
 * Computes SHA-256 through OpenSSL's EVP digest interface.
 */
#include "core/crypto/sha256.hpp"

#include "core/crypto/openssl.hpp"

namespace vazodizovo {

Sha256Digest sha256(ByteView data) {
    // Fetched once per process; a failed fetch stays null, so every later call throws.
    static const openssl::MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    Sha256Digest out{};
    unsigned int len = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1 ||
        len != out.size()) {
        throw CryptoFailure::library("EVP_Digest(SHA256)");
    }
    return out;
}

}  // namespace vazodizovo
