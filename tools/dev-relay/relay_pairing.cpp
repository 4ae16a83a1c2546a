/*
 * Pairs agents and viewers for the relay. onOpened admits a viewer to the session named by its
 * code or host id. onMessage answers pings, turns each peer's first HELLO into a session (agent)
 * or a pairing (viewer), and forwards encrypted frames once paired. onClosed tears down what the
 * departing peer held. Sessions are owned by `sessions_`, keyed by their six-digit code and by any
 * enrolment code; peers own them too, while sessions point back at peers only weakly. All of this
 * runs on the relay's thread; only the statistics behind `statsLock_` are read from other threads.
 */
#include "tools/dev-relay/relay_pairing.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

#include "core/crypto/random.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/relay_payloads.hpp"

namespace vazodizovo::dev {

namespace asio = boost::asio;

// `pins` and `enrolment` are held by reference, so both must outlive the pairing.
RelayPairing::RelayPairing(asio::io_context& io, std::int64_t expiresIn, const HostPins& pins,
                           EnrolmentService& enrolment)
    : io_(io), expiresIn_(expiresIn), pins_(pins), enrolment_(enrolment) {}

// Every peer is tracked, agents included; an agent does nothing more until its HELLO. A viewer is
// closed at once if its connection was refused, if its address is throttled, or if the session it
// names is missing, already has a viewer or is paired.
void RelayPairing::onOpened(const std::shared_ptr<Peer>& peer) {
    peers_.insert(peer);
    if (peer->role == Peer::Role::agent) {
        return;
    }
    // The refusal was decided before the WebSocket opened; it can only be sent now, as a close
    // frame.
    if (peer->refusal) {
        peer->closeWith(peer->refusal->first, peer->refusal->second);
        return;
    }
    auto now = CodeThrottle::Clock::now();
    if (!throttle_.allowed(peer->client, now)) {
        peer->closeWith(ConsoleApi::throttledCode, ConsoleApi::throttledReason);
        return;
    }
    std::shared_ptr<Session> session;
    // A `host` parameter wins over `code`: it names an enrolled host's latest session, which may
    // already be gone, in which case the weak pointer locks to null.
    if (auto host = peer->query.find("host"); host != peer->query.end()) {
        if (auto it = hostSessions_.find(host->second); it != hostSessions_.end()) {
            session = it->second.lock();
        }
    } else if (auto it = sessions_.find(peer->query["code"]); it != sessions_.end()) {
        session = it->second;
    }
    // Only a name that matches no session counts against the throttle; a busy or paired session
    // closes the viewer without a mark.
    if (!session) {
        throttle_.failed(peer->client, now);
    }
    if (!session || session->viewer.lock() || session->paired) {
        peer->closeWith(4408, "session_expired");
        return;
    }
    // The viewer now holds the session, but pairing waits for its HELLO.
    peer->session = session;
    session->viewer = peer;
}

void RelayPairing::onClosed(const std::shared_ptr<Peer>& peer) {
    // Close codes and reasons the agents sent (observation for end-to-end tests).
    if (peer->role == Peer::Role::agent && peer->closedWith) {
        std::lock_guard lock(statsLock_);
        agentCloses_.push_back(*peer->closedWith);
    }
    peers_.erase(peer);
    // The peer's own hold on the session is released here; the local copy keeps the session alive
    // for the rest of this call.
    auto session = std::exchange(peer->session, nullptr);
    if (!session) {
        return;
    }
    // An agent's departure ends its session: its viewer is closed, the expiry timer stops, and the
    // code and enrolment code leave the map.
    if (peer->role == Peer::Role::agent) {
        if (auto v = session->viewer.lock()) {
            // The technician learns why: the person stopped, refused the words, ...
            if (peer->closedWith && peer->closedWith->first >= 4000 && !peer->closedByRelay) {
                v->closeWith(peer->closedWith->first, peer->closedWith->second);
            } else {
                v->closeWith(1001, "");
            }
        }
        // Cancelling makes the pending wait end with an error code, so its handler does not call
        // onCodeExpired.
        if (session->expiry) {
            session->expiry->cancel();
        }
        sessions_.erase(session->code);
        forgetEnrolmentCode(session);
    } else if (session->paired) {
        // The operator left: the agent's session is over.
        if (auto a = session->agent.lock()) {
            a->closeWith(4001, "operator_closed");
        }
    } else {
        // An unpaired viewer leaving frees the session for another viewer; the agent keeps its
        // code.
        session->viewer.reset();
    }
}

// A frame that fails to decode closes the peer with 4400.
void RelayPairing::onMessage(const std::shared_ptr<Peer>& peer, Bytes bytes) {
    Frame frame;
    try {
        frame = Frame::decode(bytes);
    } catch (...) {
        peer->closeWith(4400, "protocol_error");
        return;
    }
    // A ping with at least 8 payload bytes is answered with a pong echoing it; pongs and shorter
    // pings are swallowed.
    if (frame.msgType == MsgType::ping) {
        if (!Heartbeat::isPong(frame) && frame.payload.size() >= 8) {
            peer->send(Heartbeat::pong(Heartbeat::echo(frame)).encode());
        }
        return;
    }
    // Only a peer's first HELLO is acted on; a later one goes on to the encrypted-type check
    // below. A payload that fails to decode, or a handler that throws, closes the peer with 4400.
    if (frame.msgType == MsgType::hello && !peer->saidHello) {
        peer->saidHello = true;
        try {
            auto hello = ProtoJSON::decode<HelloPayload>(frame.payload);
            if (peer->role == Peer::Role::agent) {
                onAgentHello(peer, hello);
            } else {
                onViewerHello(peer, hello);
            }
        } catch (...) {
            peer->closeWith(4400, "protocol_error");
        }
        return;
    }
    // Past HELLO and ping, only encrypted types are accepted; the relay passes them on without
    // opening them.
    if (!isEncrypted(frame.msgType)) {
        peer->closeWith(4400, "protocol_error");
        return;
    }
    auto session = peer->session;
    // Frames sent before pairing are dropped without closing the peer.
    if (!session || !session->paired) {
        return;  // nobody to give it to yet
    }
    auto other = peer->role == Peer::Role::agent ? session->viewer.lock() : session->agent.lock();
    if (other) {
        // The received bytes go across unchanged, and they are counted only when the other side is
        // still there.
        other->send(std::move(bytes));
        std::lock_guard lock(statsLock_);
        ++forwarded_;
    }
}

// An agent that claims an enrolled identity must present an attestation that its pin accepts;
// anonymous agents skip the check.
void RelayPairing::onAgentHello(const std::shared_ptr<Peer>& agent, const HelloPayload& hello) {
    auto mode = hello.mode();
    if (auto* enrolled = std::get_if<HelloPayload::Enrolled>(&mode)) {
        // The relay's own pins take precedence; the enrolment service's pin is used only when no
        // pin exists for that host id.
        auto pinned = pins_.find(enrolled->host.id);
        if (auto pin = enrolment_.pinned(enrolled->host.id); !pinned && pin) {
            pinned = pin->identity;
        }
        // The attestation is checked against the current Unix time in seconds.
        if (!attestationAccepted(enrolled->host, pinned, hello.pubkey,
                                 static_cast<std::int64_t>(std::time(nullptr)))) {
            agent->closeWith(4404, "host_identity_rejected");
            return;
        }
    }
    auto session = std::make_shared<Session>();
    session->id = randomUuid().text();
    // freshCode runs before this session is stored, so the code differs from every key already in
    // `sessions_`.
    session->code = freshCode();
    session->agentPubkey = hello.pubkey;
    session->displays = hello.displays;
    session->agent = agent;
    agent->session = session;
    sessions_[session->code] = session;
    if (auto* enrolled = std::get_if<HelloPayload::Enrolled>(&mode)) {
        session->host = enrolled->host;
        // A newer session of the same host replaces the older one here.
        hostSessions_[enrolled->host.id] = session;
    }
    if (hello.enrolmentCode) {
        session->enrolmentCode = hello.enrolmentCode;
        // The same session is also reachable by its enrolment code, so a viewer can join with
        // either; a later session giving the same enrolment code replaces this entry.
        sessions_[*hello.enrolmentCode] = session;
        enrolment_.enrollingSession(session->id, *hello.enrolmentCode);
    }
    {
        std::lock_guard lock(statsLock_);
        codes_.push_back(session->code);
        ++hellos_;
    }
    SessionPayload payload;
    payload.sessionID = session->id;
    payload.code = session->code;
    payload.expiresIn = expiresIn_;
    agent->send(Frame(MsgType::session, 0, ProtoJSON::encode(payload)).encode());

    // The handler captures `this`, so the pairing must outlive pending waits. It holds the session
    // only weakly, so an ended session is not kept alive. It calls onCodeExpired only on a real
    // expiry of a session that is still unpaired.
    session->expiry = std::make_unique<asio::steady_timer>(io_);
    session->expiry->expires_after(std::chrono::seconds(expiresIn_));
    std::weak_ptr<Session> weak = session;
    session->expiry->async_wait([this, weak](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && !s->paired) {
            onCodeExpired(s);
        }
    });
}

// The viewer's session was set in onOpened; if its agent has gone since then, the viewer is closed
// with 4408.
void RelayPairing::onViewerHello(const std::shared_ptr<Peer>& viewer, const HelloPayload& hello) {
    auto session = viewer->session;
    auto agent = session ? session->agent.lock() : nullptr;
    if (!agent) {
        viewer->closeWith(4408, "session_expired");
        return;
    }
    // Once paired, the code no longer expires, and onOpened turns away any further viewer.
    session->paired = true;
    if (session->expiry) {
        session->expiry->cancel();
    }
    PeerPayload toAgent;
    toAgent.sessionID = session->id;
    toAgent.pubkey = hello.pubkey;
    // A missing `operator` gives an empty name. `forced` must be exactly "1"; only then is a
    // `reason` passed on.
    toAgent.operatorName = viewer->query["operator"];
    if (viewer->query["forced"] == "1") {
        toAgent.forced = true;
        if (auto r = viewer->query.find("reason"); r != viewer->query.end()) {
            toAgent.reason = r->second;
        }
    }
    agent->send(Frame(MsgType::peer, 0, ProtoJSON::encode(toAgent)).encode());
    PeerPayload toViewer;
    toViewer.sessionID = session->id;
    toViewer.pubkey = session->agentPubkey;
    // The viewer also learns the agent's displays, which only the agent's HELLO names.
    auto payload = ProtoJSON::encodeWith([&](JSONOut& out) {
        toViewer.toJSON(out);
        auto displays = JSONOut::array();
        for (const auto& d : session->displays) {
            JSONOut one;
            d.toJSON(one);
            displays.push_back(std::move(one));
        }
        out["displays"] = std::move(displays);
    });
    viewer->send(Frame(MsgType::peer, 0, payload).encode());
}

// Runs only for an unpaired session whose time ran out. The code entries go first, so no new
// viewer can find the session, and then both peers are closed with 4408.
void RelayPairing::onCodeExpired(const std::shared_ptr<Session>& session) {
    sessions_.erase(session->code);
    forgetEnrolmentCode(session);
    if (auto a = session->agent.lock()) {
        a->closeWith(4408, "session_expired");
    }
    if (auto v = session->viewer.lock()) {
        v->closeWith(4408, "session_expired");
    }
}

// A later ceremony may have reused the code: only this session's entry goes.
void RelayPairing::forgetEnrolmentCode(const std::shared_ptr<Session>& session) {
    if (!session->enrolmentCode) {
        return;
    }
    auto it = sessions_.find(*session->enrolmentCode);
    if (it != sessions_.end() && it->second == session) {
        sessions_.erase(it);
    }
}

// Draws six decimal digits, giving 1,000,000 possibilities. A draw already used as any key in
// `sessions_` (codes and enrolment codes alike) is drawn again, so the loop only returns an unused
// code.
std::string RelayPairing::freshCode() {
    std::uniform_int_distribution<int> digit(0, 9);
    for (;;) {
        std::string code;
        for (int i = 0; i < 6; ++i) {
            code += static_cast<char>('0' + digit(rng_));
        }
        if (!sessions_.count(code)) {
            return code;
        }
    }
}

// A host is listed only while its latest session still has a live agent and is not paired.
std::vector<OnlineHost> RelayPairing::onlineHosts() const {
    std::vector<OnlineHost> hosts;
    for (const auto& [id, weak] : hostSessions_) {
        auto session = weak.lock();
        if (session && session->host && !session->paired && session->agent.lock()) {
            hosts.push_back({id, session->host->name, session->host->forceAllowed});
        }
    }
    return hosts;
}

void RelayPairing::forEachAgent(const std::function<void(Peer&)>& act) const {
    // A copy: acting may end a connection, which leaves the set.
    for (const auto& p : std::set(peers_)) {
        if (p->role == Peer::Role::agent) {
            act(*p);
        }
    }
}

// Drops each peer without clearing the containers; forget clears them afterwards.
void RelayPairing::dropAll() {
    for (const auto& p : peers_) {
        p->drop();
    }
}

// `hostSessions_` is left as it is; its weak pointers lock to null once nothing owns those
// sessions.
void RelayPairing::forget() {
    peers_.clear();
    sessions_.clear();
}

// Each observation returns a copy taken under `statsLock_`, so a caller on another thread gets a
// consistent value.
std::vector<std::string> RelayPairing::issuedCodes() const {
    std::lock_guard lock(statsLock_);
    return codes_;
}

int RelayPairing::helloCount() const {
    std::lock_guard lock(statsLock_);
    return hellos_;
}

int RelayPairing::forwardedFrames() const {
    std::lock_guard lock(statsLock_);
    return forwarded_;
}

std::vector<std::pair<int, std::string>> RelayPairing::agentCloses() const {
    std::lock_guard lock(statsLock_);
    return agentCloses_;
}

}  // namespace vazodizovo::dev
