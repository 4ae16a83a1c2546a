/*
 * Checks ReconnectDecision::intent, which sorts a captured error into a deliberate close, not
 * retried, or an interruption, retried. The first test walks a table of endings, tunnel closes by
 * code, protocol faults, local closes and plain exceptions. The second takes every close reason
 * this agent can send. It checks that a LocalClose carrying it, the ending built from the reason
 * and the ending read back from its code and text all agree, in ending, wording and decision.
 */
#include "core/runtime/reconnect_decision.hpp"

#include <gtest/gtest.h>

#include "core/media/media_unavailable.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/close_reason.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {
namespace {

// No error at all counts as deliberate. Among tunnel closes, codes 1000, 4002, 4400, 4403 and 4404
// are deliberate, while 1001, 1011, 1013, 4001, 4408, 4503 and 4999 are retried, whether or not a
// reason text comes with them.
TEST(ReconnectDecision, DeliberateEndsCloseAndInterruptionsRetry) {
    using I = CloseIntent;
    // The lambda turns any value into a captured exception of its own static type, so each row is
    // caught as the type it was built as.
    auto p = [](auto e) { return std::make_exception_ptr(e); };
    const std::pair<ErrorPtr, I> cases[] = {
        {nullptr, I::deliberate},
        {p(SessionEnding::securityRefused("x")), I::deliberate},
        {p(SessionEnding::unknown("x")), I::interrupted},
        {p(SessionEnding::normal()), I::deliberate},
        {p(SessionEnding::closedByClient()), I::deliberate},
        {p(SessionEnding::protocolMismatch()), I::deliberate},
        {p(SessionEnding::fingerprintRejected()), I::deliberate},
        {p(SessionEnding::hostIdentityRejected()), I::deliberate},
        {p(SessionEnding::expired()), I::interrupted},
        {p(SessionEnding::closedByOperator()), I::interrupted},
        {p(SessionEnding::relayUnavailable()), I::interrupted},
        {p(SessionEnding::consentTimedOut()), I::interrupted},
        {p(SessionEnding::networkLost()), I::interrupted},
        {p(MediaUnavailable::capture(nullptr)), I::deliberate},
        {p(TunnelError::closed(4001, std::nullopt)), I::interrupted},
        {p(TunnelError::closed(4408, "session_expired")), I::interrupted},
        {p(TunnelError::closed(4503, std::nullopt)), I::interrupted},
        {p(TunnelError::closed(1001, std::nullopt)), I::interrupted},
        {p(TunnelError::closed(1011, std::nullopt)), I::interrupted},
        {p(TunnelError::closed(1013, std::nullopt)), I::interrupted},
        {p(TunnelError::closed(4999, std::nullopt)), I::interrupted},
        {p(TunnelError::closed(1000, std::nullopt)), I::deliberate},
        {p(TunnelError::closed(4002, std::nullopt)), I::deliberate},
        {p(TunnelError::closed(4400, std::nullopt)), I::deliberate},
        {p(TunnelError::closed(4403, "fingerprint_rejected")), I::deliberate},
        {p(TunnelError::closed(4404, std::nullopt)), I::deliberate},
        {p(TunnelError::unexpected(MsgType::hello, "idle")), I::deliberate},
        {p(TunnelError::textMessageReceived()), I::deliberate},
        {p(TunnelError::peerKeyInvalid()), I::deliberate},
        {p(TunnelError::notEstablished()), I::deliberate},
        {p(TunnelError::consentPending()), I::deliberate},
        {p(ProtoError::aead()), I::deliberate},
        // Faults of the far side outside the security cases: their ending is unknown (which alone
        // would be retried), yet a new connection would meet them again.
        {p(ProtoError::shortFrame()), I::deliberate},
        {p(ProtoError::lengthMismatch()), I::deliberate},
        {p(ProtoError::badType(0x7f)), I::deliberate},
        {p(ProtoError::tooLarge(1u << 30)), I::deliberate},
        {p(ProtoError::badKeyLength()), I::deliberate},
        // The tunnel's and the ceremony's own closes, by their reason.
        {p(LocalClose(CloseReason::protocolError)), I::deliberate},
        {p(LocalClose(CloseReason::fingerprintRejected)), I::deliberate},
        {p(LocalClose(CloseReason::clientClosed)), I::deliberate},
        {p(LocalClose(CloseReason::sessionExpired)), I::interrupted},
        {p(NetworkError("x")), I::interrupted},
        {p(std::runtime_error("x")), I::interrupted},
    };
    // Rows carry no names, so a failure prints its index and describeError's text to locate the
    // row.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(ReconnectDecision::intent(cases[i].first), cases[i].second)
            << i << ": " << describeError(cases[i].first);
    }
    // The two intents' text forms are checked as exact strings, so renaming an enumerator must
    // keep them.
    EXPECT_EQ(rawValue(CloseIntent::deliberate), "deliberate");
    EXPECT_EQ(rawValue(CloseIntent::interrupted), "interrupted");
}

TEST(ReconnectDecision, AnEndingThisAgentChoseReadsTheSameAsTheReasonItSent) {
    // The runtime closes with an ending and its wire reason; the tunnel closes on its own account
    // with a reason only. Either way the owner reads the same ending and the same decision.
    for (auto reason : kAllCloseReasons) {
        SCOPED_TRACE(std::string(rawValue(reason)));
        // The same reason reaches the owner by three roads: a local close, the ending built from
        // the reason, and the close code plus the reason's raw text as a relay would send them.
        // All three must read as one ending with one decision, and describeError of the local
        // close must equal that ending's technical detail.
        auto local = std::make_exception_ptr(LocalClose(reason));
        const auto ending = SessionEnding::from(reason);
        EXPECT_EQ(SessionEnding::from(local), ending);
        EXPECT_EQ(describeError(local), ending.technicalDetail());
        EXPECT_EQ(ReconnectDecision::intent(local), ReconnectDecision::intent(ending));
        EXPECT_EQ(SessionEnding::from(closeCode(reason), std::string(rawValue(reason))), ending);
    }
}

}  // namespace
}  // namespace vazodizovo
