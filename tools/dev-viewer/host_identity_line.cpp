/*
 * Turns a decrypted hostIdentity message into one printable line, passing the announced host ID
 * and identity through display sanitizing. Other message types give nothing, and an announcement
 * that fails JSON decoding gives a line carrying the exception's message. printHostIdentity
 * matches the secure-frame callback signature and ignores the flags.
 */
#include "tools/dev-viewer/host_identity_line.hpp"

#include <iostream>

#include "core/identity/enrolment_records.hpp"
#include "core/support/text.hpp"

namespace vazodizovo::dev {

std::optional<std::string> hostIdentityLine(MsgType type, const Bytes& plain) {
    if (type != MsgType::hostIdentity) {
        return std::nullopt;
    }
    try {
        auto a = ProtoJSON::decode<HostIdentityAnnouncement>(plain);
        // Both fields come from the agent, so they are sanitized before being printed on the
        // console.
        return "identité: host_id=" + text::sanitizedForDisplay(a.hostID) +
               " identity=" + text::sanitizedForDisplay(a.identity);
    } catch (const std::exception& e) {
        return std::string("identité illisible: ") + e.what();
    }
}

void printHostIdentity(MsgType type, std::uint8_t, const Bytes& plain) {
    if (auto line = hostIdentityLine(type, plain)) {
        std::cout << *line << std::endl;
    }
}

}  // namespace vazodizovo::dev
