/*
 * Wraps OpenSSL's Ed25519 EVP keys. A private key holds a shared, immutable handle, so copies of
 * Ed25519PrivateKey share one EVP_PKEY. Each export or signing call asks OpenSSL for fixed-length
 * output and throws CryptoFailure when the length differs. Verification builds a throwaway public
 * key from the raw bytes and reports every failure, malformed input included, as false instead of
 * throwing.
 */
#include "core/crypto/ed25519.hpp"

namespace vazodizovo {
namespace {

// A wrong length gives null without calling OpenSSL, and a 32-byte value that OpenSSL rejects also
// gives null.
openssl::PkeyPtr publicKeyFrom(ByteView raw) {
    if (raw.size() != kEd25519KeyLength) {
        return nullptr;
    }
    return openssl::PkeyPtr(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<const openssl::PkeyPtr> key)
    : key_(std::move(key)) {}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        throw CryptoFailure::library("EVP_PKEY_keygen_init");
    }
    EVP_PKEY* raw = nullptr;
    // Keygen could report success yet leave raw null, so both are checked before the pointer gets
    // its owner.
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1 || raw == nullptr) {
        throw CryptoFailure::library("EVP_PKEY_keygen");
    }
    return Ed25519PrivateKey(std::make_shared<const openssl::PkeyPtr>(raw));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != kEd25519KeyLength) {
        return std::nullopt;
    }
    openssl::PkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) {
        return std::nullopt;
    }
    return Ed25519PrivateKey(std::make_shared<const openssl::PkeyPtr>(std::move(key)));
}

Ed25519PrivateKeyBytes Ed25519PrivateKey::rawRepresentation() const {
    Ed25519PrivateKeyBytes out;
    // Length goes in as the buffer's capacity and comes back as the number of bytes written;
    // anything but 32 counts as failure.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key_->get(), out.data(), &length) != 1 ||
        length != out.size()) {
        throw CryptoFailure::library("EVP_PKEY_get_raw_private_key");
    }
    return out;
}

Ed25519PublicKeyBytes Ed25519PrivateKey::publicKey() const {
    Ed25519PublicKeyBytes out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key_->get(), out.data(), &length) != 1 ||
        length != out.size()) {
        throw CryptoFailure::library("EVP_PKEY_get_raw_public_key");
    }
    return out;
}

Ed25519Signature Ed25519PrivateKey::sign(ByteView message) const {
    openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest here and a single one-shot
    // EVP_DigestSign over the whole message.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->get()) != 1) {
        throw CryptoFailure::library("EVP_DigestSignInit");
    }
    Ed25519Signature out{};
    std::size_t length = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
        length != out.size()) {
        throw CryptoFailure::library("EVP_DigestSign");
    }
    return out;
}

bool ed25519IsValidPublicKey(ByteView publicKey) {
    return publicKeyFrom(publicKey) != nullptr;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    // Checked first, so a signature of the wrong size never reaches OpenSSL; a key that fails to
    // parse also gives false.
    if (signature.size() != kEd25519SignatureLength) {
        return false;
    }
    openssl::PkeyPtr key = publicKeyFrom(publicKey);
    if (!key) {
        return false;
    }
    openssl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace vazodizovo
