// The agent's tunnel, the development relay and the development viewer on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>

#include "core/runtime/session_ending.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "core/tunnel/websocket_transport.hpp"
#include "tests/unit/tunnel/tunnel_fixture.hpp"
#include "tools/dev-relay/dev_relay.hpp"
#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo::testing {
namespace {

// Fixture run once over plain ws (parameter false) and once over TLS (parameter true). Each test
// gets its own relay, the tunnel it builds with makeTunnel, the viewers it starts with join, and a
// Recorder whose callbacks the tunnel reports to.
class RelaySessionTest : public ::testing::TestWithParam<bool> {
  public:
    // For TLS the relay gets a directory unique to this process and test name. Its CA file, when
    // the relay reports one after start, is exported through the transport's CA variable so the
    // agent's connections trust the relay's certificate.
    void SetUp() override {
        dev::RelayOptions options;
        if (GetParam()) {
            tlsDir = std::filesystem::temp_directory_path() /
                     ("ovane-relay-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
            options.tlsDir = tlsDir;
        }
        relay = std::make_unique<dev::DevRelay>(options);
        relay->start();
        if (auto ca = relay->caFile()) {
            ::setenv(WebSocketTransport::caFileVariable, ca->c_str(), 1);
        }
    }
    // Closes the agent and the viewers before the relay is destroyed. The TLS directory is removed
    // only after the relay that used it is gone.
    void TearDown() override {
        if (tunnel) {
            tunnel->close();
        }
        for (auto& v : viewers) {
            v->close();
        }
        relay.reset();
        ::unsetenv(WebSocketTransport::caFileVariable);
        if (!tlsDir.empty()) {
            std::filesystem::remove_all(tlsDir);
        }
    }

    // With withRetry false the RetryPlan gets a null scheduler, and the drop test shows that a
    // drop then ends in a close with no reconnect. The 0.05 initial backoff with no jitter keeps a
    // reconnect quick and the same on every run. The decision callback maps every cause to
    // ReconnectDecision::intent.
    void makeTunnel(bool withRetry) {
        std::shared_ptr<RetryScheduler> retry;
        if (withRetry) {
            retry = std::make_shared<SystemRetryScheduler>();
        }
        Backoff backoff;
        backoff.initial = 0.05;
        backoff.jitter = Backoff::noJitter;
        tunnel = std::make_shared<VaviriTunnel>(
            relay->agentUrl(), [] { return anonymousHello(); }, std::nullopt, 0.2,
            WebSocketTransport::factory(), std::make_shared<SystemKeepAliveClock>(),
            recorderRef().callbacks(), RetryPlan{retry, backoff, [](const ErrorPtr& cause) {
                                                     return ReconnectDecision::intent(cause);
                                                 }});
    }

    // The 100 ms ping interval gives the viewer round-trip samples well inside the tests' 10 s
    // waits. Each viewer is kept in viewers so TearDown closes it.
    std::shared_ptr<dev::DevViewer> join(const std::string& code) {
        dev::ViewerOptions o;
        o.relayUrl = relay->agentUrl();
        o.code = code;
        o.operatorName = "Camille Technicienne";
        o.pingEvery = 100ms;
        auto v = std::make_shared<dev::DevViewer>(o);
        v->start();
        viewers.push_back(v);
        return v;
    }

    // The nth SESSION the owner saw.
    std::string sessionCode(std::size_t nth = 1) {
        // Rescans every event up to 100 times, 50 ms apart, about 5 s in all, counting only
        // "session" events. For example, with nth 2 after a reconnect the first code is skipped.
        // On timeout it records a non-fatal failure and returns an empty string.
        for (int i = 0; i < 100; ++i) {
            std::size_t seen = 0;
            for (const auto& e : recorderRef().events()) {
                if (e.kind == "session" && ++seen == nth) {
                    return e.text;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no SESSION #" << nth;
        return {};
    }

    // Same polling as sessionCode over "peer" events; their text is the fingerprint words the
    // agent derived. This is the value compared with the viewer's words and the tunnel's snapshot
    // fingerprint.
    std::string waitForPeerWords(std::size_t nth = 1) {
        for (int i = 0; i < 100; ++i) {
            std::size_t seen = 0;
            for (const auto& e : recorderRef().events()) {
                if (e.kind == "peer" && ++seen == nth) {
                    return e.text;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no PEER #" << nth;
        return {};
    }

    // Stays empty for plain ws, which is how TearDown knows there is nothing to remove.
    std::filesystem::path tlsDir;
    std::unique_ptr<dev::DevRelay> relay;
    std::shared_ptr<VaviriTunnel> tunnel;
    std::vector<std::shared_ptr<dev::DevViewer>> viewers;
    Recorder& recorderRef() { return *recorderPtr; }
    // Tests that build several tunnels swap in a fresh Recorder, so an event from an earlier round
    // cannot satisfy a later wait.
    std::shared_ptr<Recorder> recorderPtr = std::make_shared<Recorder>();
    // Swapped-out recorders are kept here rather than destroyed, so they live until the fixture
    // ends.
    std::vector<std::shared_ptr<Recorder>> retiredRecorders;
};

TEST_P(RelaySessionTest, BothEndsShowTheSameWordsAndSealedFramesFlowBothWays) {
    makeTunnel(false);
    tunnel->start();
    auto code = sessionCode();
    ASSERT_TRUE(SessionPayload::isWellFormedCode(code));
    EXPECT_EQ(relay->issuedCodes(), std::vector<std::string>{code});

    auto viewer = join(code);
    auto words = viewer->waitForWords(10s);
    ASSERT_TRUE(words);
    EXPECT_EQ(waitForPeerWords(), *words);
    EXPECT_EQ(tunnel->snapshot().fingerprint, *words);
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::established);

    // Agent to viewer: gated media after consent, statistics at any time.
    tunnel->sendSecure(MsgType::stats, 0, toBytes("{\"fps\":30}"));
    // Before grantConsent a video frame is refused by throwing, while the stats frame above
    // already went through.
    EXPECT_THROW(tunnel->sendSecure(MsgType::video, 0, Bytes(100)), TunnelError);
    tunnel->grantConsent();
    // sendSecureDroppable reports acceptance as a bool instead of throwing. The 200000-byte frame
    // must arrive whole, as the byte count below checks.
    ASSERT_TRUE(tunnel->sendSecureDroppable(MsgType::video, 0, Bytes(200000, 3)));
    EXPECT_TRUE(viewer->waitUntil(
        [](const dev::ViewerStats& s) {
            return s.byType.count("video") && s.byType.count("stats");
        },
        10s));
    auto stats = viewer->stats();
    EXPECT_EQ(stats.byType["video"].bytes, 200000u);
    EXPECT_EQ(stats.byType["stats"].frames, 1u);
    EXPECT_EQ(stats.sealedErrors, 0u);

    // Viewer to agent.
    PointerEvent pointer;
    pointer.x = 1000;
    pointer.y = 2000;
    pointer.action = PointerEvent::Action::down();
    viewer->sendSecure(MsgType::pointer, 0, pointer.encode());
    auto secure = recorderRef().waitForKind("secure", 10s);
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->type, MsgType::pointer);
    EXPECT_EQ(PointerEvent::decode(secure->data), pointer);

    // Keep-alive round trips on both sides.
    EXPECT_TRUE(recorderRef().waitForKind("rtt", 10s));
    EXPECT_TRUE(viewer->waitUntil([](const dev::ViewerStats& s) { return s.rttSamples > 0; }, 10s));
    // The JSON form of the viewer's statistics must also show zero sealing errors.
    EXPECT_NE(viewer->stats().json().find("\"sealed_errors\":0"), std::string::npos);

    // The relay expires the session: the owner sees the code and reason as an expiry.
    relay->closeAgents(4408, "session_expired");
    // A relay close must reach the owner as a TunnelError carrying the relay's code, here 4408,
    // which SessionEnding classifies as expiry.
    auto close = recorderRef().waitForKind("close", 10s);
    ASSERT_TRUE(close);
    auto error = errorAs<TunnelError>(close->error);
    ASSERT_TRUE(error) << close->text;
    EXPECT_EQ(error->code(), 4408);
    EXPECT_EQ(SessionEnding::from(close->error).kind(), SessionEnding::Case::expired);
}

TEST_P(RelaySessionTest, RelayCloseCodesBecomeTheRightEndings) {
    struct Case {
        int code;
        const char* reason;
        SessionEnding::Case ending;
    };
    // Each relay close code with its reason and the ending the owner must see. Both code and
    // reason must survive as sent.
    const Case cases[] = {
        {4001, "operator_closed", SessionEnding::Case::closedByOperator},
        {4403, "fingerprint_rejected", SessionEnding::Case::fingerprintRejected},
        {4404, "host_identity_rejected", SessionEnding::Case::hostIdentityRejected},
        {4503, "relay_unavailable", SessionEnding::Case::relayUnavailable},
        {4400, "protocol_error", SessionEnding::Case::protocolMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Every round after the first closes the previous tunnel and swaps the recorder, so
        // waitForKind("close") sees only this round's close.
        if (tunnel) {
            tunnel->close();
        }
        retiredRecorders.push_back(std::move(recorderPtr));
        recorderPtr = std::make_shared<Recorder>();
        makeTunnel(false);
        tunnel->start();
        // Waiting for the session code makes sure the agent is registered with the relay before
        // the relay closes it.
        sessionCode();
        relay->closeAgents(c.code, c.reason);
        auto close = recorderRef().waitForKind("close", 10s);
        ASSERT_TRUE(close);
        auto error = errorAs<TunnelError>(close->error);
        ASSERT_TRUE(error) << close->text;
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->reason(), std::optional<std::string>(c.reason));
        EXPECT_EQ(SessionEnding::from(close->error).kind(), c.ending);
    }
}

TEST_P(RelaySessionTest, AnAbruptDropReconnectsWithNewWordsOnlyWithARetryScheduler) {
    // Runs the drop once with a retry scheduler, where a reconnect is expected, and once without,
    // where only a close is expected.
    for (bool withRetry : {true, false}) {
        SCOPED_TRACE(withRetry ? "retry" : "no retry");
        if (tunnel) {
            tunnel->close();
        }
        tunnel.reset();
        retiredRecorders.push_back(std::move(recorderPtr));
        recorderPtr = std::make_shared<Recorder>();
        makeTunnel(withRetry);
        tunnel->start();
        auto firstCode = sessionCode();
        auto firstViewer = join(firstCode);
        auto firstWords = firstViewer->waitForWords(10s);
        ASSERT_TRUE(firstWords);
        // Taken before the drop: exactly one more hello afterwards means exactly one reconnect.
        int hellos = relay->helloCount();

        relay->dropAgents();
        // Without a scheduler the drop must end the tunnel with a close and never report a
        // disconnection.
        if (!withRetry) {
            auto close = recorderRef().waitForKind("close", 10s);
            ASSERT_TRUE(close);
            EXPECT_EQ(recorderRef().count("disconnected"), 0u);
            continue;
        }
        ASSERT_TRUE(recorderRef().waitForKind("disconnected", 10s));
        ASSERT_TRUE(recorderRef().waitForKind("reconnected", 10s));
        EXPECT_EQ(relay->helloCount(), hellos + 1);
        // The reconnect opens a new session, so its code is the second "session" event. Its words
        // differ from the first because new keys are negotiated.
        auto secondCode = sessionCode(2);
        EXPECT_NE(secondCode, firstCode);
        auto viewer = join(secondCode);
        auto words = viewer->waitForWords(10s);
        ASSERT_TRUE(words);
        EXPECT_EQ(waitForPeerWords(2), *words);
        EXPECT_NE(*words, *firstWords);
        // A reconnect that worked must not also have reported a close.
        EXPECT_EQ(recorderRef().count("close"), 0u);
    }
}

TEST_P(RelaySessionTest, ARelayThatReadsSlowlyBoundsTheBacklog) {
    // The relay drains the agent slowly, so sealed video piles up behind the socket and the
    // backpressure limit is reached.
    relay->setSlowReading(true);
    makeTunnel(false);
    tunnel->start();
    auto viewer = join(sessionCode());
    ASSERT_TRUE(viewer->waitForWords(10s));
    // The viewer's words can come before the agent's own PEER is handled: wait for the keys.
    EXPECT_FALSE(waitForPeerWords().empty());
    tunnel->grantConsent();
    const Bytes frame(200000, 7);
    int accepted = 0, refused = 0;
    std::int64_t worst = 0;
    auto until = std::chrono::steady_clock::now() + 3s;
    // Sends for at most 3 s or until 50 frames have been refused, recording the largest backlog
    // seen after each attempt.
    while (std::chrono::steady_clock::now() < until && refused < 50) {
        if (tunnel->sendSecureDroppable(MsgType::video, 0, frame)) {
            ++accepted;
        } else {
            // The extra check below runs on the first refusal only.
            if (refused++ == 0) {
                // Over the limit just now: a frame that must not be dropped still queues (unless
                // a video frame's write ended meanwhile, the backlog grows by it).
                auto before = tunnel->pendingSendBytes();
                EXPECT_NO_THROW(tunnel->sendSecure(MsgType::stats, 0, toBytes("{}")));
                auto after = tunnel->pendingSendBytes();
                // Passes if the backlog grew by the stats frame, or shrank by at least a frame
                // because a video write completed between the two readings.
                EXPECT_TRUE(after > before || before - after >= std::int64_t(frame.size()))
                    << before << " then " << after;
            }
            std::this_thread::sleep_for(5ms);
        }
        worst = std::max(worst, tunnel->pendingSendBytes());
    }
    EXPECT_GT(refused, 0);
    // Every refusal must be counted in the snapshot's droppedByBackpressure.
    EXPECT_EQ(tunnel->snapshot().droppedByBackpressure, refused);
    // One frame can go over the limit, no more.
    EXPECT_LE(worst, VaviriTunnel::backpressureLimitBytes + 200100);
    // Refusing frames under backpressure must not close the tunnel.
    EXPECT_NE(tunnel->state(), VaviriTunnel::State::closed);
    std::cout << "accepted " << accepted << ", refused " << refused << ", most pending " << worst
              << " bytes\n";
}

TEST_P(RelaySessionTest, TheLastFrameAndTheCloseReachASlowRelayWhenTheOwnerLetsGoAtOnce) {
    // The relay is slow to read on after the announcement, so the closing handshake takes a
    // while; the owner lets go of the tunnel as soon as it asked for the close.
    relay->pauseAgentsAfter(MsgType::hostIdentity, 400ms);
    const Bytes announcement = toBytes(R"({"host_id":"h","identity":"k"})");
    // The recorder is not swapped between rounds, so round n waits for the nth session code and
    // the nth peer words.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        makeTunnel(false);
        tunnel->start();
        dev::ViewerOptions o;
        o.relayUrl = relay->agentUrl();
        o.code = sessionCode(static_cast<std::size_t>(round));
        auto viewer = std::make_shared<dev::DevViewer>(o);
        // Fulfilled with the decrypted hostIdentity payload when the viewer receives it. This
        // viewer is built directly without a ping interval, but it is still pushed into viewers so
        // TearDown closes it.
        auto received = std::make_shared<std::promise<Bytes>>();
        viewer->setOnSecureFrame([received](MsgType type, std::uint8_t, const Bytes& plain) {
            if (type == MsgType::hostIdentity) {
                received->set_value(plain);
            }
        });
        viewer->start();
        viewers.push_back(viewer);
        // The agent's keys must exist before the sealed announcement is sent.
        EXPECT_FALSE(waitForPeerWords(static_cast<std::size_t>(round)).empty());
        auto closesBefore = relay->agentCloses().size();

        tunnel->sendSecure(MsgType::hostIdentity, 0, announcement);
        // The close is requested behind the pending write, and the owner's reference is dropped at
        // once. The frame and a 4002 "client_closed" close frame must still reach the relay.
        tunnel->closeAfterPendingWrites(CloseReason::clientClosed);
        tunnel.reset();

        auto frame = received->get_future();
        ASSERT_EQ(frame.wait_for(10s), std::future_status::ready) << "the frame never arrived";
        EXPECT_TRUE(frame.get() == announcement);
        auto closes = relay->agentCloses();
        // Polls up to 200 times, 50 ms apart (10 s), for one more agent close recorded by the
        // relay.
        for (int i = 0; i < 200 && closes.size() == closesBefore; ++i) {
            std::this_thread::sleep_for(50ms);
            closes = relay->agentCloses();
        }
        ASSERT_EQ(closes.size(), closesBefore + 1) << "no close frame reached the relay";
        EXPECT_EQ(closes.back(), (std::pair<int, std::string>{4002, "client_closed"}));
    }
}

TEST_P(RelaySessionTest, ARelayCloseWinsOverTheWritesItCutShort) {
    // The relay closes while frames are still being written to it and more wait behind them: the
    // closing handshake cuts the waiting writes short, and the owner still learns the relay's
    // code, not a lost network.
    const struct {
        int code;
        const char* reason;
        SessionEnding::Case ending;
    } cases[] = {
        {4001, "operator_closed", SessionEnding::Case::closedByOperator},
        {4408, "session_expired", SessionEnding::Case::expired},
    };
    // A fixed receive buffer: what the paused relay leaves unread backs up into the agent.
    relay->setAgentReceiveBuffer(65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A fresh recorder each round, so the wait below cannot match the previous round's close.
        retiredRecorders.push_back(std::move(recorderPtr));
        recorderPtr = std::make_shared<Recorder>();
        makeTunnel(false);
        tunnel->start();
        auto viewer = join(sessionCode());
        ASSERT_TRUE(viewer->waitForWords(10s));
        EXPECT_FALSE(waitForPeerWords().empty());
        tunnel->grantConsent();
        // Reading is paused before the eight 1000000-byte frames go out, so most of them stay
        // queued in the agent.
        relay->pauseAgentReading();
        for (int i = 0; i < 8; ++i) {
            tunnel->sendSecure(MsgType::video, 0, Bytes(1000000, static_cast<std::uint8_t>(i)));
        }
        // Until the socket takes no more (only the keep-alive's pings still join the queue).
        for (std::int64_t last = std::numeric_limits<std::int64_t>::max();
             last - tunnel->pendingSendBytes() > 100000;) {
            last = tunnel->pendingSendBytes();
            std::this_thread::sleep_for(200ms);
        }
        // More than one whole frame must still be waiting, so that the close really cuts queued
        // writes short.
        ASSERT_GT(tunnel->pendingSendBytes(), 1000000) << "nothing waits behind the socket";
        relay->closeAgents(c.code, c.reason);
        // The relay's code must win over the failure of the cut-short writes; 20 s allows for the
        // stalled socket.
        auto close = recorderRef().waitForKind("close", 20s);

        ASSERT_TRUE(close);
        EXPECT_EQ(SessionEnding::from(close->error).kind(), c.ending) << close->text;
    }
}

// Names the two instances "ws" and "wss" after the parameter.
INSTANTIATE_TEST_SUITE_P(WsAndWss, RelaySessionTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "wss" : "ws"; });

}  // namespace
}  // namespace vazodizovo::testing
