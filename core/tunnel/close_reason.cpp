#include "core/tunnel/close_reason.hpp"

namespace vazodizovo {

namespace {

struct Entry {
    CloseReason reason;
    std::string_view raw;
    int code;
};

// 4403 is the fingerprint, 4404 (not 4403) the host identity.
constexpr std::array<Entry, 7> kEntries = {{
    {CloseReason::operatorClosed, "operator_closed", 4001},
    {CloseReason::clientClosed, "client_closed", 4002},
    {CloseReason::protocolError, "protocol_error", 4400},
    {CloseReason::fingerprintRejected, "fingerprint_rejected", 4403},
    {CloseReason::hostIdentityRejected, "host_identity_rejected", 4404},
    {CloseReason::sessionExpired, "session_expired", 4408},
    {CloseReason::relayUnavailable, "relay_unavailable", 4503},
}};

const Entry& entry(CloseReason reason) noexcept {
    return kEntries[static_cast<std::size_t>(reason)];
}

}  // namespace

std::string_view rawValue(CloseReason reason) noexcept {
    return entry(reason).raw;
}

int closeCode(CloseReason reason) noexcept {
    return entry(reason).code;
}

std::optional<CloseReason> closeReasonFrom(std::string_view raw) noexcept {
    for (const auto& e : kEntries) {
        if (e.raw == raw) {
            return e.reason;
        }
    }
    return std::nullopt;
}

std::optional<CloseReason> closeReasonFromCode(int code) noexcept {
    for (const auto& e : kEntries) {
        if (e.code == code) {
            return e.reason;
        }
    }
    return std::nullopt;
}

}  // namespace vazodizovo
