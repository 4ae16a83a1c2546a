#pragma once
// What the relay's pairing sees of its clients: a peer (an agent or a viewer behind one
// WebSocket), the session that joins an agent to its viewer, and the named events a connection
// reports. Everything here is used on the relay's thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/hello_payload.hpp"
#include "core/protocol/host_attestation.hpp"
#include "core/support/asio.hpp"
#include "core/support/bytes.hpp"

namespace vazodizovo::dev {

struct Session;

// One WebSocket client of the relay, agent or viewer.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    enum class Role { agent, viewer };
    virtual ~Peer() = default;
    virtual void send(Bytes message) = 0;
    virtual void closeWith(int code, const std::string& reason) = 0;
    virtual void drop() = 0;
    virtual void pauseReading(bool paused) = 0;

    Role role = Role::agent;
    std::map<std::string, std::string> query;
    std::shared_ptr<Session> session;
    bool saidHello = false;
    std::string client;  // remote address, for the wrong-code throttle
    std::optional<std::pair<int, std::string>> refusal;     // closed with this once opened
    std::optional<std::pair<int, std::string>> closedWith;  // the client's own close frame
    bool closedByRelay = false;
};

struct Session {
    std::string id;
    std::string code;
    std::optional<std::string> enrolmentCode;  // viewers may join an enrolment by it
    std::string agentPubkey;
    std::weak_ptr<Peer> agent;
    std::weak_ptr<Peer> viewer;
    bool paired = false;
    std::unique_ptr<boost::asio::steady_timer> expiry;
    std::optional<HostAttestation> host;      // a verified enrolled host
    std::vector<DisplayDescriptor> displays;  // the agent's, passed on to its viewer
};

// What a connection reports of its peer, in order: opened once the WebSocket is accepted, each
// binary message, closed once (its close frame, if it sent one, is in `closedWith`).
class PeerEvents {
  public:
    virtual ~PeerEvents() = default;
    virtual void onOpened(const std::shared_ptr<Peer>& peer) = 0;
    virtual void onMessage(const std::shared_ptr<Peer>& peer, Bytes bytes) = 0;
    virtual void onClosed(const std::shared_ptr<Peer>& peer) = 0;
};

}  // namespace vazodizovo::dev
