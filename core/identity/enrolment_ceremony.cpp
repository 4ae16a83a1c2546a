/*
 * Runs one enrolment over a tunnel built for it alone. make() builds the ceremony first and then
 * its tunnel, and the tunnel's callbacks reach the ceremony only through a weak pointer.
 * handleSession and handlePeer record the session id and the compared words under lock_, then pass
 * them to the callbacks the caller set. confirm() runs on a thread that may block and needs both
 * values. It sends the signed completion, stores the record and announces the new identity over
 * the tunnel. If storing fails, it withdraws on the service's side instead. Every path through
 * confirm() that returns or throws after the service answered closes the tunnel.
 */
#include "core/identity/enrolment_ceremony.hpp"

#include "core/crypto/keypair.hpp"
#include "core/identity/enrolment_records.hpp"
#include "core/support/may_block.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

// The ceremony's tunnel has no retry scheduler: a reconnection would bring a new relay session,
// new keys and new words, so the operator would have to pair again and the words already compared
// would prove nothing. A dropped link ends the ceremony, and the person starts over with a new
// code.
std::shared_ptr<EnrolmentCeremony> EnrolmentCeremony::make(
    std::string url, std::string code, std::string hostName, bool forceAllowed,
    std::shared_ptr<HostIdentity> identity, std::shared_ptr<EnrolmentAPI> api,
    std::vector<DisplayDescriptor> displays, TransportFactory transport,
    std::shared_ptr<KeepAliveClock> keepAliveClock) {
    // The constructor gets a copy of code here because code is moved into the HELLO factory below;
    // reversing the order would leave the ceremony with an empty code.
    auto ceremony = std::make_shared<EnrolmentCeremony>(
        Key{}, code, std::move(hostName), forceAllowed, std::move(identity), std::move(api));
    // The ceremony owns the tunnel and the tunnel owns these callbacks, so a strong capture would
    // keep both alive forever. An event that arrives after the ceremony is gone is dropped.
    std::weak_ptr<EnrolmentCeremony> weak = ceremony;
    VaviriTunnel::Callbacks callbacks;
    callbacks.onSession = [weak](const SessionPayload& session) {
        if (auto self = weak.lock()) {
            self->handleSession(session);
        }
    };
    callbacks.onPeer = [weak](const PeerPayload& peer, const std::string& phrase) {
        if (auto self = weak.lock()) {
            self->handlePeer(peer, phrase);
        }
    };
    callbacks.onClose = [weak](ErrorPtr cause) {
        if (auto self = weak.lock()) {
            self->handleClose(std::move(cause));
        }
    };
    ceremony->tunnel_ = std::make_shared<VaviriTunnel>(
        std::move(url),
        // A fresh key pair and an enrolling HELLO for every connection attempt.
        [code = std::move(code), displays = std::move(displays)] {
            // The factory runs again for each connection attempt, so every attempt gets its own
            // key pair.
            Keypair keypair;
            auto hello = HelloPayload::make(HelloPayload::Enrolling{code},
                                            keypair.publicKeyBase64URL(), displays);
            return VaviriTunnel::HelloAndKeypair{std::move(hello), std::move(keypair)};
        },
        std::nullopt, keepAliveInterval, std::move(transport), std::move(keepAliveClock),
        std::move(callbacks));
    return ceremony;
}

EnrolmentCeremony::EnrolmentCeremony(Key, std::string code, std::string hostName, bool forceAllowed,
                                     std::shared_ptr<HostIdentity> identity,
                                     std::shared_ptr<EnrolmentAPI> api)
    : code_(std::move(code)),
      hostName_(std::move(hostName)),
      forceAllowed_(forceAllowed),
      identity_(std::move(identity)),
      api_(std::move(api)) {}

void EnrolmentCeremony::setOnSession(std::function<void(const SessionPayload&)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onSession = std::move(f);
}
void EnrolmentCeremony::setOnPaired(std::function<void(const std::string&, const std::string&)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onPaired = std::move(f);
}
void EnrolmentCeremony::setOnClosed(std::function<void(ErrorPtr)> f) {
    std::lock_guard lock(lock_);
    callbacks_.onClosed = std::move(f);
}
void EnrolmentCeremony::setWarn(std::function<void(const std::string&)> f) {
    std::lock_guard lock(lock_);
    callbacks_.warn = std::move(f);
}

EnrolmentCeremony::Callbacks EnrolmentCeremony::callbacks() const {
    std::lock_guard lock(lock_);
    return callbacks_;
}

void EnrolmentCeremony::handleSession(const SessionPayload& session) {
    {
        // The id is written under lock_ because confirm() reads it from another thread.
        std::lock_guard lock(lock_);
        _sessionID = session.sessionID;
    }
    // callbacks() copies the set under lock_, and the call runs outside it. Since std::mutex is
    // not recursive, a callback that calls fingerprint() would otherwise deadlock.
    if (auto f = callbacks().onSession) {
        f(session);
    }
}

void EnrolmentCeremony::handlePeer(const PeerPayload& peer, const std::string& phrase) {
    {
        std::lock_guard lock(lock_);
        _fingerprint = phrase;
        // The peer's session id replaces the one from the session payload. _fingerprint is set
        // only here, so confirm() before pairing throws sessionLost.
        _sessionID = peer.sessionID;
    }
    if (auto f = callbacks().onPaired) {
        f(phrase, peer.operatorForDisplay());
    }
}

void EnrolmentCeremony::handleClose(ErrorPtr cause) {
    if (auto f = callbacks().onClosed) {
        f(std::move(cause));
    }
}

void EnrolmentCeremony::start() {
    tunnel_->start();
}

EnrolmentRecord EnrolmentCeremony::confirm() {
    assertMayBlock("EnrolmentCeremony::confirm");
    std::optional<std::string> sessionID;
    std::optional<std::string> fingerprint;
    {
        // Both values are copied once so that a later event cannot change them halfway through the
        // ceremony.
        std::lock_guard lock(lock_);
        sessionID = _sessionID;
        fingerprint = _fingerprint;
    }
    if (!sessionID || !fingerprint) {
        throw EnrolmentFailure::sessionLost();
    }

    PreparedEnrolment prepared =
        identity_->prepareEnrolment(code_, *sessionID, forceAllowed_, hostName_);
    EnrolmentCompletion completion;
    completion.code = code_;
    completion.identity = prepared.identity;
    completion.name = prepared.name;
    completion.sig = prepared.signature;
    completion.sessionID = *sessionID;
    completion.forceAllowed = forceAllowed_;

    // If complete() throws, nothing is stored and the tunnel is left open; the error goes to the
    // caller as it is.
    EnrolmentAcceptance acceptance = api_->complete(completion);

    std::optional<EnrolmentRecord> record;
    ErrorPtr storeError;
    // The store error is caught and not rethrown, because the key the service now holds must first
    // be withdrawn.
    try {
        record = identity_->completeEnrolment(prepared, acceptance.hostID, acceptance.tenantID,
                                              acceptance.tenantName, acceptance.forceAllowed);
    } catch (...) {
        storeError = std::current_exception();
    }
    if (storeError) {
        // The service pinned a key this machine does not hold: undo it on the service's side.
        ErrorPtr withdrawalError;
        // A failed withdrawal is kept as well. pinnedButNotStored then reports withdrawn as false
        // and quotes that error.
        try {
            api_->withdraw(EnrolmentWithdrawal::from(completion, acceptance.hostID));
        } catch (...) {
            withdrawalError = std::current_exception();
        }
        // The failure path closes the tunnel at once. No announcement is pending there.
        tunnel_->close(CloseReason::clientClosed);
        throw EnrolmentFailure::pinnedButNotStored(acceptance.hostID, storeError,
                                                   withdrawalError == nullptr, withdrawalError);
    }

    HostIdentityAnnouncement announcement{record->hostID, record->pubkey};
    ErrorPtr announcementError;
    // A failed announcement does not undo the enrolment: the record is still returned, and the
    // error is only kept and reported through warn.
    try {
        // A closed tunnel would swallow the message: that is a failed announcement.
        if (tunnel_->state() != VaviriTunnel::State::established) {
            throw TunnelError::notEstablished();
        }
        tunnel_->sendSecureJSON(MsgType::hostIdentity, announcement);
    } catch (...) {
        announcementError = std::current_exception();
    }
    std::function<void(const std::string&)> warn;
    {
        std::lock_guard lock(lock_);
        if (announcementError) {
            _identityAnnouncementError = announcementError;
            // warn is copied under lock_ and called after it is released, for the same reason as
            // in handleSession.
            warn = callbacks_.warn;
        } else {
            _identityAnnounced = true;
        }
    }
    if (announcementError && warn) {
        warn("la clé d'identité n'a pas pu être transmise à la console : " +
             describeError(announcementError));
    }
    // The tunnel waits for pending writes, such as the announcement just queued, rather than
    // closing at once. record is set here because storeError was null.
    tunnel_->closeAfterPendingWrites(CloseReason::clientClosed);
    return *record;
}

void EnrolmentCeremony::refuse() {
    tunnel_->refuseConsent();
}

void EnrolmentCeremony::cancel() {
    tunnel_->close(CloseReason::clientClosed);
}

std::optional<std::string> EnrolmentCeremony::fingerprint() const {
    std::lock_guard lock(lock_);
    return _fingerprint;
}

bool EnrolmentCeremony::identityAnnounced() const {
    std::lock_guard lock(lock_);
    return _identityAnnounced;
}

ErrorPtr EnrolmentCeremony::identityAnnouncementError() const {
    std::lock_guard lock(lock_);
    return _identityAnnouncementError;
}

}  // namespace vazodizovo
