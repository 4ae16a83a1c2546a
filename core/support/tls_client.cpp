/*
 * Applies the client TLS policy through OpenSSL. configureClientContext sets up an SSL_CTX, then
 * expectPeerName is called on each SSL made from it before the handshake, so verification knows
 * which host name or address the certificate must match.
 */
#include "core/support/tls_client.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "core/support/error.hpp"

namespace vazodizovo::tls {

namespace {

bool isIpLiteral(const std::string& host) {
    // inet_pton returns 1 only for a well-formed address of that family; 16 bytes is room for an
    // IPv6 address.
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

}  // namespace

void configureClientContext(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(context);
    // An empty variable counts as unset.
    if (const char* extra = std::getenv(caFileVariable); extra && *extra) {
        // Emptying the error queue first makes ERR_get_error report this load's failure, not an
        // older one.
        ERR_clear_error();
        if (SSL_CTX_load_verify_locations(context, extra, nullptr) != 1) {
            std::array<char, 256> reason{};
            ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
            throw NetworkError(
                std::string("certificat d'autorité illisible (") + extra + ") : " + reason.data(),
                std::make_error_code(std::errc::invalid_argument));
        }
    }
    // With a null callback OpenSSL's own verification result stands, so a bad chain or name ends
    // the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
}

bool expectPeerName(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses wildcards inside a label, such as "a*.example.org".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SNI carries only host names, so an IP literal sends none and is matched against the
    // certificate's address entries.
    if (isIpLiteral(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace vazodizovo::tls
