// ovane-dev-relay [--host 127.0.0.1] [--port N] [--tls DIR] [--expires-in S]
//                 [--pin HOSTID=IDENTITY]... [--pins-file PATH] [enrolment options]
// Serves the development relay until SIGINT or SIGTERM.
#include <cstring>
#include <iostream>
#include <string>

#include "core/support/asio.hpp"
#include "tools/dev-relay/dev_relay.hpp"

int main(int argc, char** argv) {
    vazodizovo::dev::RelayOptions options;
    vazodizovo::dev::EnrolmentScript enrolmentScript;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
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
                vazodizovo::dev::HostPins::parse(pin);  // a bad pin is refused before serving
                options.pins.emplace_back(pin.substr(0, pin.find('=')),
                                          pin.substr(pin.find('=') + 1));
            } else if (arg == "--pins-file") {
                options.pinsFile = value();
            } else if (vazodizovo::dev::parseEnrolmentOption(arg, value, enrolmentScript)) {
            } else {
                throw std::invalid_argument("option inconnue : " + arg);
            }
        }
        vazodizovo::dev::DevRelay relay(options);
        relay.enrolment().setScript(enrolmentScript);
        relay.start();
        std::cout << "relay: " << relay.agentUrl() << std::endl;
        boost::asio::io_context signals;
        boost::asio::signal_set set(signals, SIGINT, SIGTERM);
        set.async_wait([&](const boost::system::error_code&, int) { signals.stop(); });
        signals.run();
        relay.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "ovane-dev-relay: " << e.what() << "\n"
                  << "usage: ovane-dev-relay [--host 127.0.0.1] [--port N] [--tls DIR] "
                     "[--expires-in S] [--pin HOSTID=IDENTITY]... [--pins-file PATH]\n"
                  << vazodizovo::dev::enrolmentOptionsUsage << "\n";
        return 2;
    }
}
