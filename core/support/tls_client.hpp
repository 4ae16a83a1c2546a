#pragma once
// The one TLS client policy of every connection to the service (WebSocket and HTTP): TLS 1.2 or
// later, the system's trust store plus an optional development CA, peer verification always on,
// SNI and a host-name (or IP address) check.
#include <openssl/ssl.h>

#include <string>

namespace vazodizovo::tls {

// Names an extra CA file trusted besides the system's store (development relays).
inline constexpr const char* caFileVariable = "OVANE_VAVIRI_CA_FILE";

// Throws NetworkError when the CA file named by the variable cannot be read.
void configureClientContext(SSL_CTX* context);
// Sends SNI for a host name and makes verification check the name (or the address of an IP
// literal). False when the name cannot be set.
bool expectPeerName(SSL* ssl, const std::string& host);

}  // namespace vazodizovo::tls
