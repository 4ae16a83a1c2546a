#pragma once
// The line the viewer prints when an enrolling agent announces its new identity.
#include <cstdint>
#include <optional>
#include <string>

#include "core/protocol/msg_type.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::dev {

// "identité: host_id=… identity=…" for a hostIdentity message; nothing for other types, and a
// line saying so for an announcement that cannot be read.
std::optional<std::string> hostIdentityLine(MsgType type, const Bytes& plain);
// Prints that line on standard output (a viewer's secure-frame callback).
void printHostIdentity(MsgType type, std::uint8_t flags, const Bytes& plain);

}  // namespace vazodizovo::dev
