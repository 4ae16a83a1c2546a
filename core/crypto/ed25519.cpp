#include "core/crypto/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vazodizovo {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("Ed25519 : ") + what + " a échoué");
}

PkeyPtr publicKeyFrom(ByteView raw) {
    if (raw.size() != kEd25519KeyLength) {
        return nullptr;
    }
    return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
}

struct Ed25519PrivateKey::Handle {
    PkeyPtr key;
};

Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<const Handle> handle)
    : handle_(std::move(handle)) {}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        fail("EVP_PKEY_keygen_init");
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1 || raw == nullptr) {
        fail("EVP_PKEY_keygen");
    }
    return Ed25519PrivateKey(std::make_shared<const Handle>(Handle{PkeyPtr(raw)}));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != kEd25519KeyLength) {
        return std::nullopt;
    }
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) {
        return std::nullopt;
    }
    return Ed25519PrivateKey(std::make_shared<const Handle>(Handle{std::move(key)}));
}

SecretBytes Ed25519PrivateKey::rawRepresentation() const {
    std::array<std::uint8_t, kEd25519KeyLength> buffer{};
    std::size_t length = buffer.size();
    if (EVP_PKEY_get_raw_private_key(handle_->key.get(), buffer.data(), &length) != 1 ||
        length != buffer.size()) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        fail("EVP_PKEY_get_raw_private_key");
    }
    SecretBytes out{ByteView(buffer)};
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return out;
}

Ed25519PublicKeyBytes Ed25519PrivateKey::publicKey() const {
    Ed25519PublicKeyBytes out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(handle_->key.get(), out.data(), &length) != 1 ||
        length != out.size()) {
        fail("EVP_PKEY_get_raw_public_key");
    }
    return out;
}

Ed25519Signature Ed25519PrivateKey::sign(ByteView message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, handle_->key.get()) != 1) {
        fail("EVP_DigestSignInit");
    }
    Ed25519Signature out{};
    std::size_t length = out.size();
    if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
        length != out.size()) {
        fail("EVP_DigestSign");
    }
    return out;
}

bool ed25519IsValidPublicKey(ByteView publicKey) {
    return publicKeyFrom(publicKey) != nullptr;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (signature.size() != kEd25519SignatureLength) {
        return false;
    }
    PkeyPtr key = publicKeyFrom(publicKey);
    if (!key) {
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace vazodizovo
