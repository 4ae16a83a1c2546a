#include "core/runtime/reconnect_decision.hpp"

#include "core/media/media_unavailable.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

CloseIntent ReconnectDecision::intent(const SessionEnding& ending) {
    switch (ending.kind()) {
        case SessionEnding::Case::unknown:
        case SessionEnding::Case::expired:
        case SessionEnding::Case::closedByOperator:
        case SessionEnding::Case::relayUnavailable:
        case SessionEnding::Case::consentTimedOut:
        case SessionEnding::Case::networkLost:
            return CloseIntent::interrupted;
        case SessionEnding::Case::securityRefused:
        case SessionEnding::Case::normal:
        case SessionEnding::Case::closedByClient:
        case SessionEnding::Case::protocolMismatch:
        case SessionEnding::Case::fingerprintRejected:
        case SessionEnding::Case::hostIdentityRejected:
            return CloseIntent::deliberate;
    }
    return CloseIntent::deliberate;
}

CloseIntent ReconnectDecision::intent(const ErrorPtr& cause) {
    if (!cause) {
        return CloseIntent::deliberate;
    }
    // A frame the far side got wrong (malformed, out of place, failing its seal) would meet the
    // next connection too, and must not let a viewer keep an enrolled host reconnecting; as an
    // ending it reads as unknown, which alone would be retried.
    try {
        std::rethrow_exception(cause);
    } catch (const ProtoError&) {
        return CloseIntent::deliberate;
    } catch (const TunnelError& e) {
        if (e.kind() != TunnelError::Case::closed) {
            return CloseIntent::deliberate;
        }
    } catch (const MediaUnavailable&) {
        return CloseIntent::deliberate;
    } catch (...) {
    }
    return intent(SessionEnding::from(cause));
}

}  // namespace vazodizovo
