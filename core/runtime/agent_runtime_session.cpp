#include <utility>

#include "core/identity/host_identity.hpp"
#include "core/input/input_error.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/media_payloads.hpp"
#include "core/runtime/agent_runtime.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/text.hpp"

// The course of one session, on the runtime's thread: the person's answers, the operator's
// arrival, the operator's messages, and the ending, told once, with the machine put back.
namespace vazodizovo {

namespace {

constexpr const char* forcedNotAllowed =
    "séance annoncée « forcée » alors que ce poste ne l'autorise pas";

}  // namespace

void AgentRuntime::confirmFingerprint() {
    if (tunnel_->state() == VaviriTunnel::State::closed) {
        present(events::ConsentAnsweredAfterClose{enrolled()});
        return;
    }
    present(events::SharingStarted{});
    tunnel_->grantConsent();
}

void AgentRuntime::refuseFingerprint() {
    if (allowsSharing(tunnel_->consent())) {
        // The stop button while sharing: nobody refused any words.
        closeTunnel(*chooseEnding(SessionEnding::closedByClient()));
        return;
    }
    present(events::FingerprintRefused{});
    tunnel_->refuseConsent();
}

void AgentRuntime::consentTimedOut() {
    present(events::ConsentTimedOut{enrolled()});
    closeTunnel(SessionEnding::consentTimedOut());
}

void AgentRuntime::terminateForSignal() {
    // The ending is the person's from this instant: what the tunnel reports afterwards (a relay
    // or an X server stopped by the same Ctrl-C, a write that failed meanwhile) does not replace
    // it. After consent it is a stop from this machine, which the viewer learns (4002).
    const bool wasSharing = allowsSharing(tunnel_->consent());
    auto ending =
        chooseEnding(wasSharing ? SessionEnding::closedByClient() : SessionEnding::normal());
    later([ending](AgentRuntime& self) {
        self.restoreMachine();
        self.media_->stop();
        if (self.claimEnding()) {
            self.present(events::SessionEnded{ending, false, self.enrolled()});
        }
        if (ending->kind() == SessionEnding::Case::normal) {
            self.tunnel_->close();
        } else {
            self.closeTunnel(*ending);
        }
    });
}

std::shared_ptr<const SessionEnding> AgentRuntime::chooseEnding(SessionEnding ending) {
    std::lock_guard lock(mutex_);
    if (!chosenEnding_) {
        chosenEnding_ = std::make_shared<const SessionEnding>(std::move(ending));
    }
    return chosenEnding_;
}

bool AgentRuntime::claimEnding() {
    std::lock_guard lock(mutex_);
    return !std::exchange(endingPresented_, true);
}

bool AgentRuntime::endingChosen() const {
    std::lock_guard lock(mutex_);
    return chosenEnding_ != nullptr;
}

void AgentRuntime::onSession(const SessionPayload& session) {
    if (auto record = enrolmentRecord()) {
        present(events::EnrolledHostWaiting{record->hostNameForDisplay(),
                                            record->tenantNameForDisplay()});
    } else {
        present(events::SessionCodeReady{session.code, static_cast<int>(session.expiresIn),
                                         session.sessionID});
    }
}

void AgentRuntime::onPeer(const PeerPayload& peer, const std::string& phrase) {
    auto name = peer.operatorForDisplay();
    present(events::OperatorAnnounced{name});
    stats_->start();
    if (peer.forced.value_or(false)) {
        auto record = enrolmentRecord();
        if (record && record->forceAllowed) {
            present(events::ForcedSessionStarted{name, peer.reasonForDisplay()});
            tunnel_->grantForcedConsent();
            return;
        }
        present(events::ForcedSessionRefused{name, peer.reasonForDisplay(), record.has_value()});
        closeTunnel(SessionEnding::securityRefused(forcedNotAllowed));
        return;
    }
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = onConsentRequested_;
    }
    if (handler) {
        handler(phrase);
    } else {
        present(events::ConsentInterfaceMissing{phrase});
    }
}

void AgentRuntime::onConsentGranted() {
    {
        std::lock_guard lock(mutex_);
        sharing_ = true;
    }
    injector_->setSharing(true);
    auto result = media_->start();
    if (!result.isStarted()) {
        tunnel_->close(std::make_exception_ptr(*result.unavailable));
    }
}

void AgentRuntime::onSecureFrame(MsgType type, const Bytes& plain) {
    try {
        dispatch(type, plain);
    } catch (...) {
        sortError(type, std::current_exception());
    }
}

void AgentRuntime::dispatch(MsgType type, const Bytes& plain) {
    switch (type) {
        case MsgType::pointer:
            injector_->inject(PointerEvent::decode(plain));
            return;
        case MsgType::key:
            injector_->inject(KeyEvent::decode(plain));
            return;
        case MsgType::clipboard:
            if (!clipboard_->write(text::repairUTF8(asChars(plain)))) {
                present(
                    events::ClipboardRejected{static_cast<std::int64_t>(plain.size()),
                                              static_cast<std::int64_t>(ClipboardGuard::maxBytes)});
            }
            return;
        case MsgType::reqKeyframe:
            media_->requestKeyframe();
            return;
        case MsgType::setDisplay:
            if (!plain.empty()) {
                media_->changeDisplay(plain[0]);
            }
            return;
        case MsgType::setQuality: {
            auto quality = ProtoJSON::decode<SetQualityPayload>(plain);
            media_->changeQuality(quality.maxBitrate, quality.maxFPS);
            return;
        }
        case MsgType::stats:
            return;
        default:
            present(events::UnexpectedEncryptedType{type});
            return;
    }
}

void AgentRuntime::sortError(MsgType type, ErrorPtr error) {
    try {
        std::rethrow_exception(error);
    } catch (const InputError& input) {
        switch (input.kind()) {
            case InputError::Case::accessibilityDenied: {
                std::optional<int> suppressed;
                {
                    std::lock_guard lock(mutex_);
                    suppressed = accessibilityWarning_.fire(uptime());
                }
                if (suppressed) {
                    present(events::AccessibilityMissing{*suppressed});
                }
                return;
            }
            case InputError::Case::secureInputActive: {
                std::optional<int> suppressed;
                {
                    std::lock_guard lock(mutex_);
                    suppressed = secureInputWarning_.fire(uptime());
                }
                if (suppressed) {
                    present(events::SecureInputBlockingKeyboard{});
                }
                return;
            }
            case InputError::Case::unknownKeyCode:
                present(events::UnknownKeyIgnored{input.code()});
                return;
            case InputError::Case::eventCreationFailed:
                break;
        }
    } catch (...) {
    }
    present(events::FrameIgnored{type, error});
}

void AgentRuntime::onDisconnected(ErrorPtr, double) {
    restoreMachine();
    media_->stop();
}

void AgentRuntime::onClose(ErrorPtr error) {
    std::shared_ptr<const SessionEnding> chosen;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        closeCause_ = error;
        chosen = chosenEnding_;
    }
    restoreMachine();
    // A session stopped from this machine ends as the person stopped it, and is no failure.
    const bool failed = !chosen && error != nullptr;
    std::shared_ptr<const ClientReadableError> cause = chosen;
    if (!cause) {
        cause = sessionCause(error);
    }
    if (failed) {
        std::lock_guard lock(mutex_);
        exitCode_ = 1;
    }
    if (claimEnding()) {
        present(events::SessionEnded{cause, failed, enrolled()});
    }
    media_->stop();
    stats_->stop();
    // The capture is stopped on the background queue: signal the close behind it, so that
    // nobody leaves waitUntilClosed() while a capture thread still runs.
    runAsync_([self = shared_from_this()] { self->done_.release(); });
}

void AgentRuntime::restoreMachine() {
    bool wasSharing = false;
    {
        std::lock_guard lock(mutex_);
        wasSharing = std::exchange(sharing_, false);
    }
    if (wasSharing) {
        injector_->setSharing(false);
    }
    auto released = injector_->releaseAll();
    bool restored = clipboard_->restore();
    if (released > 0 || restored) {
        present(events::MachineRestored{static_cast<int>(released), restored});
    }
}

void AgentRuntime::closeTunnel(const SessionEnding& ending) {
    // The relay learns the ending's reason, if it has one; the owner gets the ending itself.
    tunnel_->close(ending.wireReason(), std::make_exception_ptr(ending));
}

}  // namespace vazodizovo
