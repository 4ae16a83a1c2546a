#pragma once
// The relay's matchmaking: an agent's HELLO gets a session and its code, a viewer joins that
// session by the code (or an enrolled host's id), both then receive PEER with the other's key,
// and every sealed frame goes across. Codes expire unless paired; wrong codes are throttled per
// client address; enrolled agents must attest their identity. Used on the relay's thread,
// through the named events of its peers.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/dev-relay/access_policy.hpp"
#include "tools/dev-relay/console_api.hpp"
#include "tools/dev-relay/enrolment_service.hpp"
#include "tools/dev-relay/host_pins.hpp"
#include "tools/dev-relay/relay_peer.hpp"

namespace vazodizovo::dev {

class RelayPairing : public PeerEvents {
  public:
    // Sessions' timers run on `io`; `pins` and `enrolment` say which enrolled hosts are trusted.
    RelayPairing(boost::asio::io_context& io, std::int64_t expiresIn, const HostPins& pins,
                 EnrolmentService& enrolment);

    void onOpened(const std::shared_ptr<Peer>& peer) override;
    void onMessage(const std::shared_ptr<Peer>& peer, Bytes bytes) override;
    void onClosed(const std::shared_ptr<Peer>& peer) override;

    // The enrolled hosts whose agent waits now, for the console's list.
    std::vector<OnlineHost> onlineHosts() const;
    void forEachAgent(const std::function<void(Peer&)>& act) const;
    // Drops every connection (the relay stops), then forgets them once its thread is gone.
    void dropAll();
    void forget();

    // Observations, from any thread.
    std::vector<std::string> issuedCodes() const;
    int helloCount() const;
    int forwardedFrames() const;
    std::vector<std::pair<int, std::string>> agentCloses() const;

  private:
    void onAgentHello(const std::shared_ptr<Peer>& agent, const HelloPayload& hello);
    void onViewerHello(const std::shared_ptr<Peer>& viewer, const HelloPayload& hello);
    void onCodeExpired(const std::shared_ptr<Session>& session);
    void forgetEnrolmentCode(const std::shared_ptr<Session>& session);
    std::string freshCode();

    boost::asio::io_context& io_;
    const std::int64_t expiresIn_;
    const HostPins& pins_;
    EnrolmentService& enrolment_;
    CodeThrottle throttle_;
    std::set<std::shared_ptr<Peer>> peers_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    // The latest session of each verified enrolled host, by the host id it attested.
    std::map<std::string, std::weak_ptr<Session>> hostSessions_;
    std::mt19937_64 rng_{std::random_device{}()};

    mutable std::mutex statsLock_;
    std::vector<std::string> codes_;
    int hellos_ = 0;
    int forwarded_ = 0;
    std::vector<std::pair<int, std::string>> agentCloses_;
};

}  // namespace vazodizovo::dev
