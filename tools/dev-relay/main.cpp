// Development relay (loopback peer for demos and tests). For now it only writes the CA of a
// fresh development certificate: ovane-dev-relay --tls DIR
#include <cstring>
#include <iostream>

#include "tools/dev-relay/dev_certificate.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0) {
            auto path = vazodizovo::dev::DevCertificate::generate().writeCa(argv[i + 1]);
            std::cout << path.string() << "\n";
            return 0;
        }
    }
    std::cerr << "usage: ovane-dev-relay --tls DIR\n";
    return 2;
}
