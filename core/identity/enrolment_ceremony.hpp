#pragma once
// One enrolment, end to end: a tunnel of its own whose HELLO carries the enrolment code, the four
// words compared as in a session, then on confirmation the signed proof sent to the service, the
// key and record stored, the new identity announced to the operator's console and the tunnel
// closed. A ceremony is used once.
//
// Always owned by a std::shared_ptr (make()): the tunnel's callbacks hold it weakly.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/identity/enrolment_api.hpp"
#include "core/identity/enrolment_failure.hpp"
#include "core/identity/host_identity.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"

namespace vazodizovo {

class EnrolmentCeremony : public std::enable_shared_from_this<EnrolmentCeremony> {
    struct Key {};

  public:
    static constexpr double keepAliveInterval = 15.0;

    // The tunnel is built here (without a retry scheduler: see the .cpp); nothing connects yet.
    static std::shared_ptr<EnrolmentCeremony> make(std::string url, std::string code,
                                                   std::string hostName, bool forceAllowed,
                                                   std::shared_ptr<HostIdentity> identity,
                                                   std::shared_ptr<EnrolmentAPI> api,
                                                   std::vector<DisplayDescriptor> displays,
                                                   TransportFactory transport,
                                                   std::shared_ptr<KeepAliveClock> keepAliveClock);
    EnrolmentCeremony(Key, std::string code, std::string hostName, bool forceAllowed,
                      std::shared_ptr<HostIdentity> identity, std::shared_ptr<EnrolmentAPI> api);
    EnrolmentCeremony(const EnrolmentCeremony&) = delete;
    EnrolmentCeremony& operator=(const EnrolmentCeremony&) = delete;

    // Callbacks, set before start(); they run on the tunnel's callback queue.
    void setOnSession(std::function<void(const SessionPayload&)> f);
    // The four words and the operator's cleaned name ("(nom non communiqué)" when nothing is left).
    void setOnPaired(
        std::function<void(const std::string& phrase, const std::string& operatorName)> f);
    // The tunnel's close cause, unchanged (LocalClose when the ceremony or its tunnel closed).
    void setOnClosed(std::function<void(ErrorPtr)> f);
    void setWarn(std::function<void(const std::string& line)> f);

    // Connects; the first attempt's error is thrown.
    void start();
    // The person confirmed the words. Blocks on the identity store and the service: call it from a
    // thread that may wait (never from the tunnel's callback queue or a pool thread). Throws
    // EnrolmentFailure, or the identity's own errors from preparing the proof.
    EnrolmentRecord confirm();
    // The words do not match: the tunnel closes as fingerprint rejected.
    void refuse();
    // Closes as closed by the client.
    void cancel();

    const std::string& code() const noexcept { return code_; }
    const std::string& hostName() const noexcept { return hostName_; }
    bool forceAllowed() const noexcept { return forceAllowed_; }
    const std::shared_ptr<VaviriTunnel>& tunnel() const noexcept { return tunnel_; }

    std::optional<std::string> fingerprint() const;
    bool identityAnnounced() const;
    ErrorPtr identityAnnouncementError() const;

  private:
    struct Callbacks {
        std::function<void(const SessionPayload&)> onSession;
        std::function<void(const std::string&, const std::string&)> onPaired;
        std::function<void(ErrorPtr)> onClosed;
        std::function<void(const std::string&)> warn;
    };

    void handleSession(const SessionPayload& session);
    void handlePeer(const PeerPayload& peer, const std::string& phrase);
    void handleClose(ErrorPtr cause);
    Callbacks callbacks() const;

    const std::string code_;
    const std::string hostName_;
    const bool forceAllowed_;
    const std::shared_ptr<HostIdentity> identity_;
    const std::shared_ptr<EnrolmentAPI> api_;
    // Made by make(), before anyone else sees the ceremony; never replaced.
    std::shared_ptr<VaviriTunnel> tunnel_;

    mutable std::mutex lock_;
    Callbacks callbacks_;
    std::optional<std::string> _sessionID;
    std::optional<std::string> _fingerprint;
    bool _identityAnnounced = false;
    ErrorPtr _identityAnnouncementError;
};

}  // namespace vazodizovo
