/*
 * Generates a short-lived development PKI with OpenSSL. generate() makes a P-256 key with a
 * self-signed CA certificate, then a second P-256 key whose server certificate the CA signs. It
 * exports both certificates and the server key as PEM strings. Raw OpenSSL objects sit in
 * unique_ptrs with the Free deleter, so an exception from check() frees whatever was built.
 * writeCa puts only the CA certificate on disk.
 */
#include "tools/dev-relay/dev_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace vazodizovo::dev {
namespace {

// One deleter for several OpenSSL types; overload resolution picks the matching free function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("certificat de développement : ") + what);
    }
}

KeyPtr newKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "clé");
    return key;
}

// The context links cert to its issuer so that "hash" and "keyid:always" can be computed; with no
// config database, value must be complete in itself.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

CertPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                bool authority) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificat");
    // The value 2 means X.509 v3, which the extensions below require.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    std::unique_ptr<BIGNUM, Free> serial(BN_new());
    // At most 63 random bits keep the serial positive and within eight DER bytes.
    check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "numéro de série");
    // Starting an hour back lets a client whose clock lags slightly still accept it; the end is 30
    // days (2,592,000 s) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "clé publique");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ovane dev relay"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // With no issuer the certificate signs itself: its issuer name is its own subject, and key
    // signs it below.
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "émetteur");
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        // keyid:always needs the CA's subject key identifier, which the authority branch adds with
        // "hash".
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return cert;
}

template <class Write>
std::string toPem(Write write) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    // The memory BIO's data has no terminator, so it is copied by length before the BIO is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

DevCertificate DevCertificate::generate() {
    auto caKey = newKey();
    auto ca = newCert(caKey.get(), "ovane dev relay CA", nullptr, nullptr, true);
    auto serverKey = newKey();
    auto server = newCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
    DevCertificate out;
    out.caPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.certPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    out.keyPem = toPem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

std::filesystem::path DevCertificate::writeCa(const std::filesystem::path& dir) const {
    std::filesystem::create_directories(dir);
    auto path = dir / "ca.pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << caPem;
    out.close();
    // close() flushes, so a failed write or flush shows in the stream state tested here.
    if (!out) {
        throw std::runtime_error("écriture impossible : " + path.string());
    }
    return path;
}

}  // namespace vazodizovo::dev
