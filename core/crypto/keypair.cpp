/*
 * Holds an X25519 key pair and derives session keys from it. The shared secret with the peer is
 * extracted under the session ID as salt, then expanded three times under distinct labels into the
 * two direction keys and the fingerprint.
 */
#include "core/crypto/keypair.hpp"

#include "core/crypto/hkdf.hpp"
#include "core/crypto/x25519.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/support/base64url.hpp"

namespace vazodizovo {
namespace {

// Turns the sole owner into a shared one, and the unique pointer's deleter moves along with it.
std::shared_ptr<EVP_PKEY> share(openssl::PkeyPtr key) {
    return std::shared_ptr<EVP_PKEY>(std::move(key));
}

}  // namespace

Keypair::Keypair() : priv_(share(x25519::generate())), public_(x25519::publicBytes(*priv_)) {}

Keypair::Keypair(ByteView privateKeyBytes) {
    auto key = x25519::privateKey(privateKeyBytes);
    if (!key) {
        throw ProtoError::badKeyLength();
    }
    priv_ = share(std::move(key));
    public_ = x25519::publicBytes(*priv_);
}

std::string Keypair::publicKeyBase64URL() const {
    return base64url::encode(public_);
}

std::shared_ptr<SessionKeys> Keypair::derive(ByteView peerPublicKey, ByteView sessionID) const {
    // Lengths are checked before parsing, and a key that OpenSSL rejects is reported with the same
    // error.
    if (peerPublicKey.size() != keySize || sessionID.size() != saltSize) {
        throw ProtoError::badKeyLength();
    }
    auto peer = x25519::publicKey(peerPublicKey);
    if (!peer) {
        throw ProtoError::badKeyLength();
    }
    auto shared = x25519::sharedSecret(*priv_, *peer);
    // No secret comes back for a peer key that contributes nothing to it, and this is reported
    // apart from a malformed key.
    if (!shared) {
        throw ProtoError::nonContributoryKey();
    }
    const auto prk = hkdf::extract(sessionID, shared->span());
    SecretArray<SessionKeys::keySize> toViewer;
    SecretArray<SessionKeys::keySize> toAgent;
    SessionKeys::FingerprintBytes fingerprint{};
    // Each label gives a separate key from the same PRK, so the two directions get different keys.
    hkdf::expand(prk.span(), asBytes(CryptoLabels::agentToViewer), toViewer.span());
    hkdf::expand(prk.span(), asBytes(CryptoLabels::viewerToAgent), toAgent.span());
    hkdf::expand(prk.span(), asBytes(CryptoLabels::fingerprint), fingerprint);
    return std::make_shared<SessionKeys>(toViewer.array(), toAgent.array(), fingerprint);
}

std::shared_ptr<SessionKeys> Keypair::derive(ByteView peerPublicKey,
                                             std::string_view sessionUUID) const {
    // The UUID text becomes raw bytes for the salt, and text that does not parse is reported as a
    // bad length.
    auto salt = SessionKeys::rawUUID(sessionUUID);
    if (!salt) {
        throw ProtoError::badKeyLength();
    }
    return derive(peerPublicKey, ByteView(*salt));
}

}  // namespace vazodizovo
