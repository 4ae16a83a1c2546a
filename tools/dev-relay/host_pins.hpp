#pragma once
// The host identities the development relay trusts without an enrolment on it (--pin), and the
// judgement of an enrolled HELLO's attestation against the identity pinned for its host.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocol/host_attestation.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::dev {

class HostPins {
  public:
    // "HOSTID=IDENTITY", IDENTITY being the base64url Ed25519 public key. Throws
    // std::invalid_argument for anything else.
    static std::pair<std::string, Bytes> parse(std::string_view arg);

    // Throws std::invalid_argument for a host id that is no UUID or a key of the wrong size.
    void add(const std::string& hostID, const std::string& identity);
    std::optional<Bytes> find(const std::string& hostID) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> pins_;  // lower-case host id
};

// Whether the attestation holds for the identity pinned for its host (none: it does not) and the
// connection's X25519 public key as sent in the HELLO. Never throws.
bool attestationAccepted(const HostAttestation& attestation, const std::optional<Bytes>& pinned,
                         const std::string& sessionPubkey, std::int64_t nowUnix);

}  // namespace vazodizovo::dev
