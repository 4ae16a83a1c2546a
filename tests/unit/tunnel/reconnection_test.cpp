/*
 * Tests reconnection. It covers the Backoff delay curve, how a VaviriTunnel reacts to network
 * losses and relay closes with or without a retry scheduler, failures while building a new HELLO,
 * fresh keys for a fixed HELLO, and the system retry scheduler. Tunnel tests use the TunnelTest
 * fixture, whose retry scheduler is stepped by hand with fire and exposes the delays it was asked
 * for. The recorder collects callback events by kind, such as disconnected, reconnected and close.
 */
#include "core/tunnel/reconnection.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/crypto/random.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/retry_scheduler.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "tests/unit/tunnel/tunnel_fixture.hpp"

namespace vazodizovo::testing {
namespace {

TEST(Backoff, DoublesFromOneSecondUpToSixty) {
    Backoff b;
    b.jitter = Backoff::noJitter;
    // Delay n is 2^(n-1) seconds capped at 60; the 7th would be 64, so it becomes 60.
    const double expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(b.delay(n), expected[n - 1]) << n;
        EXPECT_EQ(b.nominalDelay(n), expected[n - 1]) << n;
    }
    // Attempt numbers below 1 count as the first, and a huge attempt number still yields the 60 s
    // cap.
    EXPECT_EQ(b.nominalDelay(0), 1.0);
    EXPECT_EQ(b.nominalDelay(-3), 1.0);
    EXPECT_EQ(b.nominalDelay(100000), 60.0);

    Backoff jittered;  // halfJitter by default
    for (int n = 1; n <= 8; ++n) {
        for (int i = 0; i < 50; ++i) {
            // Half jitter picks a delay between half the nominal value and the nominal value, e.g.
            // 8 to 16 s for attempt 5.
            double d = jittered.delay(n);
            EXPECT_GE(d, expected[n - 1] / 2);
            EXPECT_LE(d, expected[n - 1]);
        }
    }
    EXPECT_EQ(Backoff::halfJitter(0), 0.0);
    // halfJitter maps 0 to 0 and rejects a negative input.
    EXPECT_THROW(Backoff::halfJitter(-1), std::invalid_argument);
}

// A NetworkError whose message the tests later expect in event text.
ErrorPtr networkLoss() {
    return std::make_exception_ptr(NetworkError("réseau perdu"));
}

TEST_F(TunnelTest, ANetworkLossReconnectsWithANewHelloAndNewWords) {
    make(true);
    established();
    // Kept to show that a reconnection sends a new public key and yields a different fingerprint.
    const auto firstHello = sentHello(*link());
    const auto firstWords = tunnel->snapshot().fingerprint;
    // Consent granted here must be reset to pending by the loss.
    tunnel->grantConsent();
    auto first = link();
    first->fail(networkLoss());

    auto disconnected = recorder().waitForKind("disconnected");
    ASSERT_TRUE(disconnected);
    // number carries the retry attempt and text carries the cause's message.
    EXPECT_EQ(disconnected->number, 1.0);
    EXPECT_EQ(disconnected->text, "réseau perdu");
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::connecting);
    EXPECT_EQ(tunnel->snapshot().keys, nullptr);
    EXPECT_EQ(tunnel->snapshot().sessionInfo, std::nullopt);
    EXPECT_EQ(tunnel->consent(), VaviriTunnel::Consent::pending);
    EXPECT_EQ(tunnel->snapshot().retryAttempt, 1);
    ASSERT_EQ(first->cancels().size(), 1u);
    // The failed transport is cancelled once and marked abnormal.
    EXPECT_TRUE(first->cancels()[0].abnormal);
    // Attempt 1 waits Backoff's first delay, 1 s.
    EXPECT_EQ(retry->delays(), std::vector<double>{1.0});
    // With a retry scheduler, a loss is a disconnection, not a close.
    EXPECT_EQ(recorder().count("close"), 0u);

    // A failure reported while waiting changes nothing.
    first->fail(networkLoss());
    EXPECT_EQ(retry->delays().size(), 1u);

    ASSERT_TRUE(retry->fire());
    // Firing the retry opens a second transport, which sends a HELLO with a new key.
    ASSERT_EQ(transports().count(), 2u);
    ASSERT_TRUE(link()->waitForSent(1));
    EXPECT_NE(sentHello(*link()).pubkey, firstHello.pubkey);
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::awaitingSession);
    // The keep-alive was scheduled again for the new connection, making two schedules in all.
    EXPECT_EQ(clock->scheduledIntervals().size(), 2u);

    // The new connection fails before SESSION: the delays keep growing.
    link()->fail(networkLoss());
    ASSERT_TRUE(retry->fire());
    link()->fail(networkLoss());
    // Attempts 2 and 3 follow the doubling: 2 s, then 4 s.
    EXPECT_EQ(retry->delays(), (std::vector<double>{1.0, 2.0, 4.0}));
    ASSERT_TRUE(retry->fire());
    ASSERT_TRUE(link()->waitForSent(1));  // a relay answers the HELLO, never before it

    // SESSION on the new connection: one onReconnected, the counter back to zero.
    sessionID = randomUuid().text();
    ASSERT_TRUE(link()->deliverFrame(sessionFrame("777777", sessionID)));
    // A duplicate SESSION must not give a second reconnected event.
    ASSERT_TRUE(link()->deliverFrame(sessionFrame("777777", sessionID)));
    ASSERT_TRUE(recorder().waitForKind("reconnected"));
    // Reaching SESSION resets the retry counter.
    EXPECT_EQ(tunnel->snapshot().retryAttempt, 0);
    auto agentKey = base64url::decode(sentHello(*link()).pubkey);
    // The peer frame completes the handshake. The fingerprint comes from the new agent key and the
    // new session ID, so it differs from the first one.
    ASSERT_TRUE(link()->deliverFrame(peerFrame(viewer.publicKeyBase64URL(), sessionID)));
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::established);
    EXPECT_NE(tunnel->snapshot().fingerprint, firstWords);
    EXPECT_EQ(tunnel->snapshot().fingerprint,
              viewer.derive(*agentKey, std::string_view(sessionID))->fingerprint());

    link()->fail(networkLoss());
    ASSERT_TRUE(recorder().waitFor(11).size() >= 11);
    // Since the counter was reset, this loss waits 1 s again instead of 8.
    EXPECT_EQ(retry->delays().back(), 1.0);
    auto kinds = recorder().kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "reconnected"), 1);
    EXPECT_EQ(kinds.front(), "session");
    // The four disconnections are the first loss, the two failures before SESSION, and this last
    // loss. The failure reported while waiting gave none.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "disconnected"), 4);
}

TEST_F(TunnelTest, RelayClosesRetryOnlyWhenTheyAreInterruptions) {
    struct Case {
        int code;
        const char* reason;
        bool retries;
    };
    // A 4403 close and a normal 1000 close end the tunnel, while 4408 and 4503 are treated as
    // interruptions and scheduled for retry. In every case the error carries the close code.
    for (auto c : {Case{4403, "fingerprint_rejected", false}, Case{4408, "session_expired", true},
                   Case{4503, "relay_unavailable", true}, Case{1000, "", false}}) {
        SCOPED_TRACE(c.code);
        fresh();
        make(true);
        started();
        ASSERT_TRUE(link()->deliverFrame(sessionFrame("123456")));
        link()->closeByServer(c.code, c.reason);
        auto e = recorder().waitForKind(c.retries ? "disconnected" : "close");
        ASSERT_TRUE(e);
        EXPECT_EQ(errorAs<TunnelError>(e->error)->code(), c.code);
        EXPECT_EQ(retry->isPending(), c.retries);
    }
}

TEST_F(TunnelTest, WithoutARetrySchedulerALossCloses) {
    // make(false) builds the tunnel without a retry scheduler, so the loss becomes a close
    // carrying the cause's message.
    make(false);
    started();
    link()->fail(networkLoss());
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text, "réseau perdu");
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::closed);
}

TEST_F(TunnelTest, CloseDuringTheRetryWaitCancelsTheRetry) {
    make(true);
    started();
    link()->fail(networkLoss());
    ASSERT_TRUE(recorder().waitForKind("disconnected"));
    tunnel->close();
    // A second close changes nothing: the events stay at one disconnected and one close.
    tunnel->close();
    EXPECT_FALSE(retry->isPending());
    EXPECT_GE(retry->cancelCount(), 1);
    // With the retry cancelled, fire finds nothing to run and no second transport is opened.
    EXPECT_FALSE(retry->fire());
    EXPECT_EQ(recorder().settle().size(), 2u);
    EXPECT_EQ(recorder().kinds(), (std::vector<std::string>{"disconnected", "close"}));
    EXPECT_EQ(transports().count(), 1u);
}

class FailingHelloTest : public TunnelTest {
  public:
    // Only the first HELLO succeeds; every later call throws, as a failure while rebuilding it for
    // a reconnection.
    VaviriTunnel::HelloAndKeypair makeHello() override {
        if (++calls > 1) {
            throw std::runtime_error("attestation impossible");
        }
        return anonymousHello();
    }
    std::atomic<int> calls{0};
};

TEST_F(FailingHelloTest, AReconnectionWhoseHelloFailsCloses) {
    make(true);
    started();
    link()->fail(networkLoss());
    // The retry's HELLO throws, which closes the tunnel with that message and opens no new
    // transport.
    ASSERT_TRUE(retry->fire());
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text, "attestation impossible");
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::closed);
    EXPECT_EQ(transports().count(), 1u);
}

TEST_F(FailingHelloTest, AFirstHelloThatFailsIsThrownToTheCaller) {
    // Starting the counter at 1 makes the very first makeHello throw.
    calls = 1;
    make(false);
    // start throws the HELLO error to its caller, leaves the state at connecting and opens no
    // transport. A later close still moves to closed.
    EXPECT_THROW(tunnel->start(), std::runtime_error);
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::connecting);
    EXPECT_EQ(transports().count(), 0u);
    tunnel->close();
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::closed);
}

TEST(VaviriTunnelFixedHello, LaterAttemptsGetAFreshKeyInACopyOfTheHello) {
    ScriptedTransportFactory transports;
    auto retry = std::make_shared<ManualRetryScheduler>();
    Keypair kp;
    auto hello =
        HelloPayload::make(HelloPayload::Enrolling{"ABCD-1234"}, kp.publicKeyBase64URL(), {});
    Backoff backoff;
    backoff.jitter = Backoff::noJitter;
    // The decision callback asks for a retry on every cause, and jitter is off so the delays are
    // fixed.
    auto tunnel = std::make_shared<VaviriTunnel>(
        "ws://relay.test/ws/agent", hello, kp, 15.0, transports.factory(),
        std::make_shared<ManualKeepAliveClock>(), VaviriTunnel::Callbacks{},
        RetryPlan{retry, backoff,
                  [](const ErrorPtr& cause) { return ReconnectDecision::intent(cause); }});
    // Before start, snapshot().hello is the HELLO given to the constructor.
    EXPECT_EQ(tunnel->snapshot().hello, hello);  // the seed, before any attempt
    tunnel->start();
    ASSERT_TRUE(transports.latest()->waitForSent(1));
    // The first attempt sends that HELLO as given.
    EXPECT_EQ(sentHello(*transports.latest()), hello);
    transports.latest()->fail(networkLoss());
    ASSERT_TRUE(retry->fire());
    ASSERT_TRUE(transports.latest()->waitForSent(1));
    auto again = sentHello(*transports.latest());
    EXPECT_NE(again.pubkey, hello.pubkey);
    EXPECT_EQ(again.pubkey, tunnel->snapshot().hello->pubkey);
    // With the key put back, the copy equals the original, so only pubkey changed.
    again.pubkey = hello.pubkey;
    EXPECT_EQ(again, hello);
    tunnel->close();
}

TEST(SystemRetryScheduler, FiresOnceAndOnlyTheLatestSchedule) {
    SystemRetryScheduler scheduler;
    std::atomic<int> first{0}, cancelled{0};
    std::promise<void> fired;
    scheduler.schedule(30, [&] { ++first; });
    // The second schedule replaces the 30 s one, which therefore never runs.
    scheduler.schedule(0.005, [&] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    scheduler.schedule(0.005, [&] { ++cancelled; });
    // cancel drops the pending 5 ms retry before it fires. The 50 ms wait would let it run had it
    // not been dropped.
    scheduler.cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(cancelled.load(), 0);
}

}  // namespace
}  // namespace vazodizovo::testing
