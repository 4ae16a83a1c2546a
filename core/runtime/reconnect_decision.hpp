#pragma once
// The one classification of why a link dropped into a deliberate end (the tunnel closes for good)
// or an interruption (an enrolled host reconnects). The runtime gives it to its tunnel as the
// retry policy; the tunnel itself knows nothing of what causes mean.
#include "core/support/error.hpp"
#include "core/tunnel/reconnection.hpp"

namespace vazodizovo {

class SessionEnding;

namespace ReconnectDecision {
// Faults of the far side (any ProtoError, a TunnelError other than a relay's close, a media that
// cannot run) are deliberate; every other cause by the ending it becomes (SessionEnding::from).
CloseIntent intent(const ErrorPtr& cause);
// Refusals, a protocol disagreement and the ends this machine chose are deliberate; an expired
// code, the operator's or the relay's going away, the network and an unrecognised cause are
// interruptions.
CloseIntent intent(const SessionEnding& ending);
}  // namespace ReconnectDecision

}  // namespace vazodizovo
