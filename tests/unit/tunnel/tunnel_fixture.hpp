/*
 * A test harness for VaviriTunnel: TunnelTest builds a tunnel on a ScriptedTransportFactory, a
 * manual keep-alive clock and, when asked, a manual retry scheduler, and a Recorder turns every
 * tunnel callback into an Event. The Recorder is guarded by a mutex and condition variable, so
 * tests can block until callbacks arrive from the tunnel's threads. A test calls make(), then
 * started() for the HELLO, then established() for SESSION and PEER, which also gives the viewer
 * matching keys. Table-driven tests call fresh() between cases. The free helpers build SESSION and
 * PEER frames, read the HELLO back off the wire and downcast a stored error.
 */
#pragma once
// A tunnel wired to scripted doubles, a recorder of its callbacks, and a viewer that speaks to it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/keypair.hpp"
#include "core/crypto/random.hpp"
#include "core/protocol/binary_payloads.hpp"
#include "core/protocol/hello_payload.hpp"
#include "core/protocol/relay_payloads.hpp"
#include "core/runtime/reconnect_decision.hpp"
#include "core/support/base64url.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/manual_retry_scheduler.hpp"
#include "tests/support/scripted_transport.hpp"

namespace vazodizovo::testing {

using namespace std::chrono_literals;

// What the owner saw, in delivery order.
struct Event {
    // Only kind and text are set here; callbacks fill the other fields afterwards.
    Event(std::string k, std::string t = {}) : kind(std::move(k)), text(std::move(t)) {}
    std::string kind;  // session, peer, secure, consent, rtt, close, disconnected, reconnected
    std::string text;  // code, phrase, error description...
    // Holds the RTT in ms for rtt events and the retry delay for disconnected events; otherwise
    // stays 0.
    double number = 0;
    // Type and data are only meaningful for secure events.
    MsgType type = MsgType::ping;
    Bytes data;
    ErrorPtr error;
};

// Shared: the tunnel's callbacks keep it alive while they run.
class Recorder : public std::enable_shared_from_this<Recorder> {
  public:
    // shared_from_this needs the Recorder to be owned by a shared_ptr already, as recorderPtr
    // does. Each lambda holds its own copy of self, so a callback still running after a fresh()
    // never touches a destroyed recorder.
    VaviriTunnel::Callbacks callbacks() {
        auto self = shared_from_this();
        VaviriTunnel::Callbacks c;
        c.onSession = [self](const SessionPayload& s) { self->push({"session", s.code}); };
        // The peer event keeps only the phrase, which tests compare with the fingerprint the
        // viewer derives.
        c.onPeer = [self](const PeerPayload&, const std::string& phrase) {
            self->push({"peer", phrase});
        };
        c.onSecureFrame = [self](MsgType type, std::uint8_t, const Bytes& plain) {
            Event e{"secure", ""};
            e.type = type;
            e.data = plain;
            self->push(std::move(e));
        };
        c.onConsentGranted = [self] { self->push({"consent", ""}); };
        c.onRTT = [self](double ms) {
            Event e{"rtt", ""};
            e.number = ms;
            self->push(std::move(e));
        };
        c.onClose = [self](ErrorPtr error) {
            // The text is the error's what(), so tests can compare exact messages while still
            // inspecting the error itself.
            Event e{"close", describe(error)};
            e.error = error;
            self->push(std::move(e));
        };
        // The delay the tunnel announces before its next attempt goes into number.
        c.onDisconnected = [self](ErrorPtr error, double delay) {
            Event e{"disconnected", describe(error)};
            e.error = error;
            e.number = delay;
            self->push(std::move(e));
        };
        c.onReconnected = [self] { self->push({"reconnected", ""}); };
        return c;
    }

    // Gives an empty string for a null error; otherwise rethrows it to read what().
    static std::string describe(const ErrorPtr& error) {
        if (!error) {
            return "";
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Waits until n events have arrived; returns them all.
    std::vector<Event> waitFor(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // wait_for also returns on timeout, so the vector may hold fewer than n events and callers
        // must check its size.
        changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
        return events_;
    }
    // Waits for the first event of that kind.
    std::optional<Event> waitForKind(const std::string& kind,
                                     std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        std::optional<Event> found;
        // The predicate rescans the whole list on every wake-up, so an event recorded before the
        // call is found at once, and the earliest event of that kind wins; on timeout the result
        // stays empty.
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e.kind == kind) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Lets queued callbacks run, for checks that something did not happen.
    std::vector<Event> settle() {
        // A fixed 50 ms pause with no synchronisation, so this only gives queued callbacks a
        // chance to run.
        std::this_thread::sleep_for(50ms);
        return events();
    }
    std::vector<Event> events() const {
        // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        // Works on one snapshot, so events arriving during the loop are not counted.
        for (const auto& e : events()) {
            out.push_back(e.kind);
        }
        return out;
    }
    std::size_t count(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& e : events()) {
            n += e.kind == kind;
        }
        return n;
    }

  private:
    // Private, so only the callbacks add events; notify_all wakes every waiter, since each one
    // waits for a different condition.
    void push(Event e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

inline VaviriTunnel::HelloAndKeypair anonymousHello() {
    // A new keypair on every call; its public key goes into the HELLO and the keypair is returned
    // with it so the tunnel can derive session keys.
    Keypair kp;
    return {HelloPayload::make(HelloPayload::Anonymous{}, kp.publicKeyBase64URL(), {}), kp};
}

// The default id is evaluated on each call, so every frame built without one gets a new random
// UUID.
inline Frame sessionFrame(const std::string& code, const std::string& id = randomUuid().text()) {
    SessionPayload s;
    s.sessionID = id;
    s.code = code;
    s.expiresIn = 600;
    return Frame(MsgType::session, 0, ProtoJSON::encode(s));
}

inline Frame peerFrame(const std::string& pubkey, const std::string& sessionID) {
    PeerPayload p;
    p.sessionID = sessionID;
    p.pubkey = pubkey;
    p.operatorName = "Camille";
    return Frame(MsgType::peer, 0, ProtoJSON::encode(p));
}

// The HELLO found in a transport's first message.
inline HelloPayload sentHello(const ScriptedTransport& t) {
    // EXPECT rather than ASSERT: with nothing sent, the at(0) below still runs and throws
    // std::out_of_range.
    auto frames = t.sentFrames();
    EXPECT_FALSE(frames.empty());
    EXPECT_EQ(frames.at(0).msgType, MsgType::hello);
    return ProtoJSON::decode<HelloPayload>(frames.at(0).payload);
}

template <class E>
const E* errorAs(const ErrorPtr& error) {
    // The caught exception is copied into a thread_local slot so the returned pointer outlives the
    // catch; the next errorAs<E> call on the same thread overwrites it, so use the pointer before
    // calling again. Any other exception type gives nullptr.
    static thread_local std::optional<E> held;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        held.emplace(e);
        return &*held;
    } catch (...) {
        return nullptr;
    }
}

// A tunnel on scripted doubles, and the viewer's side of the keys.
class TunnelTest : public ::testing::Test {
  public:
    // A new tunnel, transports and recorder for the next case of a table (earlier ones are kept
    // alive: their last callbacks may still be running).
    void fresh() {
        // The tunnel is released first; the old factory and recorder are moved to the retired
        // lists instead of being destroyed.
        tunnel.reset();
        retiredTransports.push_back(std::move(transportsPtr));
        retiredRecorders.push_back(std::move(recorderPtr));
        transportsPtr = std::make_unique<ScriptedTransportFactory>();
        recorderPtr = std::make_shared<Recorder>();
    }

    void make(bool withRetry = false, double interval = 15.0) {
        // Each call gets a new clock; retry is only replaced when withRetry is set, otherwise it
        // keeps its earlier value, null at first.
        clock = std::make_shared<ManualKeepAliveClock>();
        if (withRetry) {
            retry = std::make_shared<ManualRetryScheduler>();
        }
        Backoff backoff;
        // No jitter, so retry delays are deterministic.
        backoff.jitter = Backoff::noJitter;
        // The runtime's own policy: the tunnel has none of its own.
        RetryPlan plan{retry, backoff,
                       [](const ErrorPtr& cause) { return ReconnectDecision::intent(cause); }};
        // The HELLO lambda captures this, so an overriding makeHello is used for every connection.
        // The callbacks come from the current recorder, so fresh() must run before make() for a
        // new case to get a new recorder.
        tunnel = std::make_shared<VaviriTunnel>(
            "ws://relay.test/ws/agent", [this] { return makeHello(); }, std::nullopt, interval,
            transports().factory(), clock, recorder().callbacks(), std::move(plan));
    }

    // Virtual so a derived fixture can supply another HELLO.
    virtual VaviriTunnel::HelloAndKeypair makeHello() { return anonymousHello(); }

    // The most recent transport from the factory, which is the live connection after a reconnect.
    std::shared_ptr<ScriptedTransport> link() { return transports().latest(); }
    ScriptedTransportFactory& transports() { return *transportsPtr; }
    Recorder& recorder() { return *recorderPtr; }

    // start() and the HELLO on the wire.
    void started() {
        // Builds a default tunnel only when none exists, so calling make() first with other
        // settings is kept.
        if (!tunnel) {
            make();
        }
        tunnel->start();
        // An ASSERT failing inside this helper only returns from the helper; the calling test
        // keeps running unless it checks for fatal failures.
        ASSERT_TRUE(link());
        // Waits until the HELLO has been written.
        ASSERT_TRUE(link()->waitForSent(1));
    }

    // SESSION then PEER: the tunnel is established with the viewer's keys.
    void established(const std::string& code = "123456") {
        started();
        // A new session id on each call, shared by the SESSION and PEER frames and by key
        // derivation.
        sessionID = randomUuid().text();
        ASSERT_TRUE(link()->deliverFrame(sessionFrame(code, sessionID)));
        // Waiting for the receive keeps the SESSION processed before the PEER is delivered.
        ASSERT_TRUE(link()->waitForReceive());
        // The agent's key is read back from the HELLO actually sent, so the viewer derives from
        // exactly what the tunnel announced.
        auto agentKey = base64url::decode(sentHello(*link()).pubkey);
        ASSERT_TRUE(agentKey);
        // Deriving from the agent key and the session id yields keys matching the tunnel's;
        // fromViewer and the tests use them to seal and open frames.
        viewerKeys = viewer.derive(*agentKey, std::string_view(sessionID));
        ASSERT_TRUE(link()->deliverFrame(peerFrame(viewer.publicKeyBase64URL(), sessionID)));
        ASSERT_TRUE(link()->waitForReceive());
        ASSERT_EQ(tunnel->state(), VaviriTunnel::State::established);
    }

    // Valid only after established(); viewerKeys is null before.
    Frame fromViewer(MsgType type, Bytes plain, std::uint8_t flags = 0) {
        return viewerKeys->sealedFrame(type, flags, Direction::viewerToAgent, plain);
    }

    // Created with the fixture, so transports() and recorder() work before any fresh().
    std::unique_ptr<ScriptedTransportFactory> transportsPtr =
        std::make_unique<ScriptedTransportFactory>();
    std::shared_ptr<Recorder> recorderPtr = std::make_shared<Recorder>();
    // Kept until the fixture is destroyed, so late callbacks and transport work from earlier cases
    // still find live objects.
    std::vector<std::unique_ptr<ScriptedTransportFactory>> retiredTransports;
    std::vector<std::shared_ptr<Recorder>> retiredRecorders;
    std::shared_ptr<ManualKeepAliveClock> clock;
    std::shared_ptr<ManualRetryScheduler> retry;
    std::shared_ptr<VaviriTunnel> tunnel;
    // One viewer keypair for the whole test, reused across fresh() calls.
    Keypair viewer;
    std::string sessionID;
    std::shared_ptr<SessionKeys> viewerKeys;
};

}  // namespace vazodizovo::testing
