/*
 * Checks the tunnel's closing vocabulary. Each CloseReason must map both ways between its enum
 * value, its raw text and its numeric close code, in the order kAllCloseReasons lists them, and
 * the lookups must reject anything else. It then checks that each TunnelError factory yields the
 * expected kind and French description, that what() returns the same text, and that errors keep
 * their payload and compare by value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "core/tunnel/close_reason.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {
namespace {

// Rows follow kAllCloseReasons index by index, so a new reason needs its row at the same position;
// the size assertion catches a reason added without a row.
TEST(CloseReason, TextsAndCodesInTableOrder) {
    struct Row {
        CloseReason reason;
        const char* raw;
        int code;
    };
    const Row rows[] = {
        {CloseReason::operatorClosed, "operator_closed", 4001},
        {CloseReason::clientClosed, "client_closed", 4002},
        {CloseReason::protocolError, "protocol_error", 4400},
        {CloseReason::fingerprintRejected, "fingerprint_rejected", 4403},
        {CloseReason::hostIdentityRejected, "host_identity_rejected", 4404},
        {CloseReason::sessionExpired, "session_expired", 4408},
        {CloseReason::relayUnavailable, "relay_unavailable", 4503},
    };
    ASSERT_EQ(std::size(rows), kAllCloseReasons.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(kAllCloseReasons[i], rows[i].reason);
        EXPECT_EQ(rawValue(rows[i].reason), rows[i].raw);
        EXPECT_EQ(closeCode(rows[i].reason), rows[i].code);
        EXPECT_EQ(closeReasonFrom(rows[i].raw), rows[i].reason);
        EXPECT_EQ(closeReasonFromCode(rows[i].code), rows[i].reason);
    }
    // A set drops repeats, so two reasons sharing a code would leave it smaller than the reason
    // count; that would make closeReasonFromCode ambiguous.
    std::set<int> codes;
    for (auto r : kAllCloseReasons) {
        codes.insert(closeCode(r));
    }
    EXPECT_EQ(codes.size(), kAllCloseReasons.size());
}

// Lookup by text is exact: other casing, a leading space, a trailing newline, the empty string and
// an unrelated word all give nullopt.
TEST(CloseReason, RawTextIsComparedExactly) {
    for (const char* raw : {"HOST_IDENTITY_REJECTED", "Host_identity_rejected",
                            " host_identity_rejected", "host_identity_rejected\n", "", "closed"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(closeReasonFrom(raw), std::nullopt);
    }
    // An embedded NUL is not the text either.
    EXPECT_EQ(closeReasonFrom(std::string_view("client_closed\0", 14)), std::nullopt);
    // Neighbours of the table's codes and codes below 4000 must map to no reason.
    for (int code : {1000, 1006, 4000, 4003, 4405, 4500}) {
        EXPECT_EQ(closeReasonFromCode(code), std::nullopt) << code;
    }
}

TEST(TunnelError, Descriptions) {
    struct Row {
        TunnelError error;
        TunnelError::Case kind;
        std::string text;
    };
    // Message types print as 0x plus two uppercase hex digits. A closed error appends the em dash
    // and reason only when the reason is non-empty, so nullopt and "" both stop after the code. A
    // single space still counts as a reason, giving two spaces after the dash, and negative codes
    // print as they are.
    const Row rows[] = {
        {TunnelError::unexpected(MsgType::hello, "awaitingPeer"), TunnelError::Case::unexpected,
         "message 0x01 inattendu dans l'état awaitingPeer"},
        {TunnelError::unexpected(MsgType::ping, "established"), TunnelError::Case::unexpected,
         "message 0x4F inattendu dans l'état established"},
        {TunnelError::closed(4408, "session_expired"), TunnelError::Case::closed,
         "connexion fermée par le relais (code 4408) \u2014 session_expired"},
        {TunnelError::closed(4408, ""), TunnelError::Case::closed,
         "connexion fermée par le relais (code 4408)"},
        {TunnelError::closed(1006, std::nullopt), TunnelError::Case::closed,
         "connexion fermée par le relais (code 1006)"},
        {TunnelError::closed(-1, " "), TunnelError::Case::closed,
         "connexion fermée par le relais (code -1) \u2014  "},
        {TunnelError::textMessageReceived(), TunnelError::Case::textMessageReceived,
         "message texte reçu : le protocole n'accepte que du binaire"},
        {TunnelError::peerKeyInvalid(), TunnelError::Case::peerKeyInvalid,
         "clé publique du pair illisible"},
        {TunnelError::notEstablished(), TunnelError::Case::notEstablished,
         "session non établie : aucune clé dérivée"},
        {TunnelError::consentPending(), TunnelError::Case::consentPending,
         "le client n'a pas encore confirmé l'empreinte : aucune image ne peut partir (§5)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.description(), row.text);
        // what() must yield the same text as description(), not a separate message.
        EXPECT_STREQ(row.error.what(), row.text.c_str());
    }
}

TEST(TunnelError, KeepsPayloadAndComparesByValue) {
    auto e = TunnelError::unexpected(MsgType::mediaConfig, "closed");
    EXPECT_EQ(e.messageType(), MsgType::mediaConfig);
    EXPECT_EQ(e.state(), "closed");
    auto c = TunnelError::closed(4001, "operator_closed");
    EXPECT_EQ(c.code(), 4001);
    EXPECT_EQ(c.reason(), std::optional<std::string>("operator_closed"));
    EXPECT_EQ(c, TunnelError::closed(4001, "operator_closed"));
    EXPECT_FALSE(c == TunnelError::closed(4001, std::nullopt));
    // A missing reason and an empty one print the same description yet compare unequal, so
    // equality looks at the stored optional, not the rendered text.
    EXPECT_FALSE(TunnelError::closed(4408, std::nullopt) == TunnelError::closed(4408, ""));
    EXPECT_FALSE(e == TunnelError::unexpected(MsgType::mediaConfig, "idle"));
    EXPECT_EQ(TunnelError::peerKeyInvalid(), TunnelError::peerKeyInvalid());
}

}  // namespace
}  // namespace vazodizovo
