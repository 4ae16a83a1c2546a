// ovane-dev-viewer --relay URL (--code CODE | --host HOSTID) [--operator NAME] [--seconds S]
// Joins the code, prints "mots: w1 · w2 · w3 · w4", an "identité: ..." line for an enrolment's
// announcement, then one JSON line of statistics.
#include <iostream>
#include <string>
#include <thread>

#include "tools/dev-viewer/dev_viewer.hpp"
#include "tools/dev-viewer/host_identity_line.hpp"

int main(int argc, char** argv) {
    vazodizovo::dev::ViewerOptions options;
    double seconds = 10;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument(arg + " attend une valeur");
                }
                return argv[++i];
            };
            if (arg == "--relay") {
                options.relayUrl = value();
            } else if (arg == "--code") {
                options.code = value();
            } else if (arg == "--host") {
                options.host = value();
            } else if (arg == "--operator") {
                options.operatorName = value();
            } else if (arg == "--seconds") {
                seconds = std::stod(value());
            } else {
                throw std::invalid_argument("option inconnue : " + arg);
            }
        }
        if (options.relayUrl.empty() || (options.code.empty() && options.host.empty())) {
            throw std::invalid_argument("--relay et --code (ou --host) sont requis");
        }
    } catch (const std::exception& e) {
        std::cerr << "ovane-dev-viewer: " << e.what() << "\n"
                  << "usage: ovane-dev-viewer --relay URL (--code CODE | --host HOSTID) "
                     "[--operator NAME] "
                     "[--seconds S]\n";
        return 2;
    }
    auto viewer = std::make_shared<vazodizovo::dev::DevViewer>(options);
    viewer->setOnSecureFrame(vazodizovo::dev::printHostIdentity);
    viewer->start();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    auto words = viewer->waitForWords(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (words) {
        std::cout << "mots: " << *words << std::endl;
    }
    while (!viewer->isClosed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << viewer->stats().json() << std::endl;
    viewer->close();
    return words ? 0 : 1;
}
