#include "core/tunnel/reconnection.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "core/media/media_unavailable.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

std::string_view rawValue(CloseIntent intent) noexcept {
    return intent == CloseIntent::deliberate ? "deliberate" : "interrupted";
}

namespace {

CloseIntent intentOf(const SessionEnding& ending) {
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

}  // namespace

CloseIntent ReconnectDecision::intent(const ErrorPtr& cause) {
    if (!cause) {
        return CloseIntent::deliberate;
    }
    try {
        std::rethrow_exception(cause);
    } catch (const SessionEnding& ending) {
        return intentOf(ending);
    } catch (const MediaUnavailable&) {
        return CloseIntent::deliberate;
    } catch (const TunnelError& e) {
        if (e.kind() == TunnelError::Case::closed) {
            std::optional<std::string_view> reason;
            if (e.reason()) {
                reason = *e.reason();
            }
            return intentOf(SessionEnding::from(e.code(), reason));
        }
        return CloseIntent::deliberate;
    } catch (const ProtoError&) {
        return CloseIntent::deliberate;
    } catch (...) {
        return CloseIntent::interrupted;
    }
}

double Backoff::halfJitter(double delay) {
    if (delay < 0 || std::isnan(delay)) {
        throw std::invalid_argument("Backoff::halfJitter: negative delay");
    }
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return delay / 2 + unit(generator) * delay / 2;
}

double Backoff::nominalDelay(int attempt) const {
    if (attempt <= 0) {
        return initial;
    }
    return std::min(initial * std::pow(multiplier, attempt - 1), maximum);
}

double Backoff::delay(int attempt) const {
    double nominal = nominalDelay(attempt);
    return jitter ? jitter(nominal) : nominal;
}

}  // namespace vazodizovo
