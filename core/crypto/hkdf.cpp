/*
 * Runs the extract and expand halves of HKDF-SHA256 separately through OpenSSL's KDF interface.
 * Each call takes a fresh context from the one fetched HKDF implementation and passes the mode,
 * digest and inputs as a parameter list.
 */
#include "core/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace vazodizovo::hkdf {
namespace {

openssl::KdfCtxPtr newContext() {
    // Fetched once per process; if that fetch fails, every later call throws, since no context can
    // be made.
    static const openssl::KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    openssl::KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) {
        throw CryptoFailure::library("EVP_KDF_CTX_new(HKDF)");
    }
    return ctx;
}

// OSSL_PARAM wants non-const pointers even for inputs it only reads.
void* mutableData(ByteView b) {
    return const_cast<std::uint8_t*>(b.data());
}

}  // namespace

SecretArray<prkSize> extract(ByteView salt, ByteView ikm) {
    auto ctx = newContext();
    int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
    // A writable array because the UTF-8 parameter takes a non-const char pointer; the size 0
    // tells OpenSSL to measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretArray<prkSize> prk;
    // In extract-only mode the output length must equal the digest size, 32 for SHA-256, which
    // prkSize matches.
    if (EVP_KDF_derive(ctx.get(), prk.data(), prk.size(), params) != 1) {
        throw CryptoFailure::library("EVP_KDF_derive(HKDF extract)");
    }
    return prk;
}

void expand(ByteView prk, ByteView info, std::span<std::uint8_t> out) {
    auto ctx = newContext();
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(prk), prk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL rejects an `out` longer than 255 digest blocks, and that surfaces here as
    // CryptoFailure.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        throw CryptoFailure::library("EVP_KDF_derive(HKDF expand)");
    }
}

}  // namespace vazodizovo::hkdf
