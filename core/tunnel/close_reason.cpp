/*
 * Keeps one table row per close reason, tying the enum value to its wire text, WebSocket close
 * code and French technical text. The forward lookups index the row directly, and the reverse
 * lookups scan all seven rows.
 */
#include "core/tunnel/close_reason.hpp"

#include <string>

namespace vazodizovo {

namespace {

struct Entry {
    CloseReason reason;
    std::string_view raw;
    int code;
    std::string_view technical;
};

// 4403 is the fingerprint, 4404 (not 4403) the host identity.
constexpr std::array<Entry, 7> kEntries = {{
    {CloseReason::operatorClosed, "operator_closed", 4001,
     "session close par l'opérateur (4001 operator_closed)"},
    {CloseReason::clientClosed, "client_closed", 4002,
     "session close par le poste client (4002 client_closed)"},
    {CloseReason::protocolError, "protocol_error", 4400,
     "désaccord de protocole (4400 protocol_error)"},
    {CloseReason::fingerprintRejected, "fingerprint_rejected", 4403,
     "empreinte refusée par le client (§5)"},
    {CloseReason::hostIdentityRejected, "host_identity_rejected", 4404,
     "identité de poste non reconnue (§5 bis)"},
    {CloseReason::sessionExpired, "session_expired", 4408,
     "session expirée (§5, 4408 session_expired)"},
    {CloseReason::relayUnavailable, "relay_unavailable", 4503,
     "relais indisponible (4503 relay_unavailable)"},
}};

const Entry& entry(CloseReason reason) noexcept {
    // Indexes by the enum's ordinal, so the rows must stay in the enum's declaration order.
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
    // A linear scan in which the first exact match wins: "client_closed" gives clientClosed, and
    // "Client_Closed" gives nothing.
    for (const auto& e : kEntries) {
        if (e.raw == raw) {
            return e.reason;
        }
    }
    return std::nullopt;
}

std::optional<CloseReason> closeReasonFromCode(int code) noexcept {
    for (const auto& e : kEntries) {
        // 4403 gives fingerprintRejected; a code absent from the table, such as 1000, gives
        // nothing.
        if (e.code == code) {
            return e.reason;
        }
    }
    return std::nullopt;
}

std::string_view technicalText(CloseReason reason) noexcept {
    return entry(reason).technical;
}

LocalClose::LocalClose(CloseReason reason)
    : Error(std::string(technicalText(reason))), reason_(reason) {}

}  // namespace vazodizovo
