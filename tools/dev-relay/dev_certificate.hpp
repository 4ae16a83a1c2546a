#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost, so
// that the development relay can serve wss:// and clients can trust it through a CA file.
#include <filesystem>
#include <string>

namespace vazodizovo::dev {

struct DevCertificate {
    std::string caPem;    // the authority's certificate: what clients trust
    std::string certPem;  // the server's certificate, signed by the authority
    std::string keyPem;   // the server's private key

    // Fresh keys every time; valid from an hour ago for 30 days.
    static DevCertificate generate();
    // Writes ca.pem into dir (created if needed) and returns its path.
    std::filesystem::path writeCa(const std::filesystem::path& dir) const;
};

}  // namespace vazodizovo::dev
