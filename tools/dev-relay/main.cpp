// ovane-dev-relay [--host 127.0.0.1] [--port N] [--tls DIR] [--expires-in S]
//                 [--pin HOSTID=IDENTITY]... [--pins-file PATH] [--console DIR]
//                 [enrolment options]
// Serves the development relay and the technician's console until SIGINT or SIGTERM. Off
// loopback it needs --tls, and prints the operator token the console asks for.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "core/support/asio.hpp"
#include "tools/dev-relay/access_policy.hpp"
#include "tools/dev-relay/dev_relay.hpp"

namespace {

// The console installed with the build sits beside the executable.
std::optional<std::filesystem::path> installedConsole() {
    // read_symlink on /proc/self/exe gives the executable's real path; if it fails, there is no
    // installed console.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    auto dir = exe.parent_path() / "console";
    // The directory counts only if it holds index.html, so an empty or partial console directory
    // is ignored.
    if (std::filesystem::is_regular_file(dir / "index.html", ec)) {
        return dir;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    vazodizovo::dev::RelayOptions options;
    vazodizovo::dev::EnrolmentScript enrolmentScript;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            // An option that takes a value reads it from the next argv entry by advancing i. If
            // the option is last, it throws, so the user gets the usage text and exit status 2.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument(arg + " attend une valeur");
                }
                return argv[++i];
            };
            if (arg == "--host") {
                options.host = value();
            } else if (arg == "--port") {
                options.port = static_cast<unsigned short>(std::stoul(value()));
            } else if (arg == "--tls") {
                options.tlsDir = value();
            } else if (arg == "--expires-in") {
                options.expiresIn = std::stoll(value());
            } else if (arg == "--pin") {
                auto pin = value();
                // The result is thrown away: the call only validates, so a malformed pin stops
                // start-up before any socket is opened.
                vazodizovo::dev::HostPins::parse(pin);  // a bad pin is refused before serving
                // The split is at the first '=', the same place parse splits, so the stored host
                // id and identity are exactly the parts that were validated.
                options.pins.emplace_back(pin.substr(0, pin.find('=')),
                                          pin.substr(pin.find('=') + 1));
            } else if (arg == "--pins-file") {
                options.pinsFile = value();
            } else if (arg == "--console") {
                options.consoleDir = value();
            } else if (vazodizovo::dev::parseEnrolmentOption(arg, value, enrolmentScript)) {
            } else {
                throw std::invalid_argument("option inconnue : " + arg);
            }
        }
        if (!vazodizovo::dev::isLoopbackHost(options.host)) {
            // Six digits and forced sessions must not be open to a network in the clear.
            if (!options.tlsDir) {
                throw std::invalid_argument("hors de la boucle locale (" + options.host +
                                            "), le relais exige --tls DIR");
            }
            // A token is made only off loopback; on loopback it stays empty and is never printed.
            options.operatorToken = vazodizovo::dev::makeOperatorToken();
        }
        if (!options.consoleDir) {
            // An explicit --console wins; if there is none and no installed console is found,
            // consoleDir stays empty and no console URL is printed.
            options.consoleDir = installedConsole();
        }
        vazodizovo::dev::DevRelay relay(options);
        // The script is set before start, so the very first enrolment request already follows it.
        relay.enrolment().setScript(enrolmentScript);
        relay.start();
        std::cout << "relay: " << relay.agentUrl() << "\n";
        if (options.consoleDir) {
            std::cout << "console: " << relay.consoleUrl() << "\n";
        }
        if (!options.operatorToken.empty()) {
            std::cout << "jeton d'opérateur : " << options.operatorToken << "\n";
        }
        std::cout << std::flush;
        // This io_context only waits for signals; run blocks until the handler stops it, and then
        // the relay is stopped.
        boost::asio::io_context signals;
        boost::asio::signal_set set(signals, SIGINT, SIGTERM);
        set.async_wait([&](const boost::system::error_code&, int) { signals.stop(); });
        signals.run();
        relay.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ovane-dev-relay: " << e.what() << "\n"
                  << "usage: ovane-dev-relay [--host 127.0.0.1] [--port N] [--tls DIR] "
                     "[--expires-in S] [--pin HOSTID=IDENTITY]... [--pins-file PATH] "
                     "[--console DIR]\n"
                  << vazodizovo::dev::enrolmentOptionsUsage << "\n";
        // Every exception ends here with status 2: bad options, stoi and stoul failures, and
        // errors from building or starting the relay.
        return 2;
    }
}
