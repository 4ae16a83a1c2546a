/*
 * Turns "HOSTID=IDENTITY" text into a lower-cased host id and raw key bytes, keeps the pins in a
 * map guarded by a mutex, and checks an attestation against a pinned key. add goes through parse,
 * so pins added in code pass the same UUID and key-length checks as --pin. find lower-cases its
 * argument to match the keys that add stored.
 */
#include "tools/dev-relay/host_pins.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/identity/host_attestation_verifier.hpp"
#include "core/identity/host_wire.hpp"
#include "core/support/text.hpp"

namespace vazodizovo::dev {

std::pair<std::string, Bytes> HostPins::parse(std::string_view arg) {
    // The split is at the first '=', so everything after it is treated as the identity.
    auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
        throw std::invalid_argument("--pin attend HOSTID=IDENTITÉ");
    }
    auto hostID = arg.substr(0, eq);
    // A UUID or key-length failure is rethrown as std::invalid_argument quoting the whole
    // argument, which main then prints as its error.
    try {
        HostWire::rawUUID(hostID, "id");
        return {text::asciiLower(hostID),
                HostWire::decodeExact(arg.substr(eq + 1), HostWire::identityLength, "identity")};
    } catch (const std::exception& e) {
        throw std::invalid_argument("--pin " + std::string(arg) + " : " + e.what());
    }
}

void HostPins::add(const std::string& hostID, const std::string& identity) {
    auto [id, key] = parse(hostID + "=" + identity);
    std::lock_guard lock(mutex_);
    // A second pin for the same host replaces the first.
    pins_[id] = std::move(key);
}

std::optional<Bytes> HostPins::find(const std::string& hostID) const {
    std::lock_guard lock(mutex_);
    // Lower-casing here lets a host id given in upper case match the key that add stored.
    auto it = pins_.find(text::asciiLower(hostID));
    if (it == pins_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool attestationAccepted(const HostAttestation& attestation, const std::optional<Bytes>& pinned,
                         const std::string& sessionPubkey, std::int64_t nowUnix) {
    if (!pinned) {
        return false;
    }
    try {
        auto fields = HostAttestationFields::decode(attestation);
        auto pub = HostWire::decodeExact(sessionPubkey, HostWire::sessionPublicKeyLength, "pubkey");
        return HostAttestationVerifier::verify(fields, *pinned, fields.id, pub, nowUnix) ==
               HostAttestationVerifier::Outcome::valid;
    } catch (...) {
        return false;
    }
}

}  // namespace vazodizovo::dev
