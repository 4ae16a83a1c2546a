/*
 * Checks the tunnel's state machine through the fixture: start and its HELLO, the SESSION and PEER
 * handshake in either order, every receive-side fault, consent handling, the close code each
 * ending sends, callback delivery after release, and a seeded stream of random messages. Each test
 * drives the tunnel with the fixture helpers and observes it through recorded events, the
 * transport's cancels and receive state, and the manual clock. Table-driven tests call fresh() per
 * case, so each case starts with its own tunnel, transport and recorder.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/crypto/random.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "tests/unit/tunnel/tunnel_fixture.hpp"

namespace vazodizovo::testing {
namespace {

using State = VaviriTunnel::State;

TEST_F(TunnelTest, StartSendsHelloArmsReceiveAndStartsTheKeepAlive) {
    // With an interval of 30 given, the test expects the clock to be scheduled at 15.0, half of
    // it.
    make(false, 30.0);
    EXPECT_EQ(tunnel->state(), State::idle);
    started();
    EXPECT_EQ(tunnel->state(), State::awaitingSession);
    EXPECT_EQ(link()->url(), "ws://relay.test/ws/agent");
    // The transport is resumed exactly once by start().
    EXPECT_EQ(link()->resumeCount(), 1);
    EXPECT_TRUE(link()->receiveArmed());
    // The HELLO read off the wire must equal the one the snapshot reports.
    EXPECT_EQ(sentHello(*link()), *tunnel->snapshot().hello);
    EXPECT_EQ(clock->scheduledIntervals(), std::vector<double>{15.0});
    EXPECT_EQ(tunnel->consent(), VaviriTunnel::Consent::pending);

    // Starting again, or after the close, does nothing and does not throw.
    tunnel->start();
    // After close(), a further start() creates no second transport and the state stays closed.
    tunnel->close();
    tunnel->start();
    EXPECT_EQ(transports().count(), 1u);
    EXPECT_EQ(tunnel->state(), State::closed);
}

TEST_F(TunnelTest, SessionThenPeerEstablishesWithTheSameWordsAsTheViewer) {
    // The code is a string, so the leading zero of 042517 is kept.
    established("042517");
    auto events = recorder().waitFor(2);
    ASSERT_EQ(recorder().kinds(), (std::vector<std::string>{"session", "peer"}));
    EXPECT_EQ(events[0].text, "042517");
    // The peer phrase equals the fingerprint the viewer derives on its own side.
    EXPECT_EQ(events[1].text, viewerKeys->fingerprint());
    EXPECT_EQ(tunnel->snapshot().fingerprint, viewerKeys->fingerprint());
    EXPECT_EQ(tunnel->snapshot().sessionInfo->code, "042517");

    // A new SESSION while established replaces the info and keeps the state.
    ASSERT_TRUE(link()->deliverFrame(sessionFrame("654321")));
    // The third event is the new session.
    recorder().waitFor(3);
    EXPECT_EQ(tunnel->state(), State::established);
    EXPECT_EQ(tunnel->snapshot().sessionInfo->code, "654321");

    // A second PEER is a protocol fault.
    ASSERT_TRUE(link()->deliverFrame(peerFrame(viewer.publicKeyBase64URL(), sessionID)));
    // A PEER once established is refused with the unexpected-message error naming the current
    // state.
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text, "message 0x03 inattendu dans l'état established");
    EXPECT_EQ(tunnel->state(), State::closed);
}

TEST_F(TunnelTest, PeerBeforeSessionIsAccepted) {
    started();
    auto agentKey = base64url::decode(tunnel->snapshot().hello->pubkey);
    auto id = randomUuid().text();
    // PEER with no SESSION yet goes straight to established; a later SESSION leaves that state as
    // it is.
    ASSERT_TRUE(link()->deliverFrame(peerFrame(viewer.publicKeyBase64URL(), id)));
    EXPECT_EQ(tunnel->state(), State::established);
    EXPECT_EQ(tunnel->snapshot().fingerprint,
              viewer.derive(*agentKey, std::string_view(id))->fingerprint());
    ASSERT_TRUE(link()->deliverFrame(sessionFrame("111111")));
    EXPECT_EQ(tunnel->state(), State::established);
}

// Every receive-side fault ends the link with its own error and drops the connection abruptly.
TEST_F(TunnelTest, ReceiveFaultsEndTheTunnelWithTheRightError) {
    // inject causes the fault, expected checks the error's type and kind, and text is null when
    // the description varies.
    struct Case {
        const char* name;
        std::function<void(TunnelTest&)> inject;
        std::function<bool(const ErrorPtr&)> expected;
        const char* text;  // exact description, when fixed
    };
    // Both predicates downcast with errorAs, so an error of another type yields false rather than
    // a crash.
    auto tunnelCase = [](TunnelError::Case c) {
        return [c](const ErrorPtr& e) {
            auto t = errorAs<TunnelError>(e);
            return t && t->kind() == c;
        };
    };
    auto protoCase = [](ProtoError::Case c) {
        return [c](const ErrorPtr& e) {
            auto p = errorAs<ProtoError>(e);
            return p && p->kind() == c;
        };
    };
    // One valid UUID shared by the cases where only the key is at fault.
    const std::string id = randomUuid().text();
    const Case cases[] = {
        {"hello from the relay",
         [](TunnelTest& t) { t.link()->deliverFrame(Frame(MsgType::hello, 0, toBytes("{}"))); },
         tunnelCase(TunnelError::Case::unexpected),
         "message 0x01 inattendu dans l'état awaitingSession"},
        {"text message", [](TunnelTest& t) { t.link()->deliver(TunnelInbound::text()); },
         tunnelCase(TunnelError::Case::textMessageReceived),
         "message texte reçu : le protocole n'accepte que du binaire"},
        {"sealed frame before PEER",
         [](TunnelTest& t) { t.link()->deliverFrame(Frame(MsgType::pointer, 0, Bytes(34))); },
         tunnelCase(TunnelError::Case::notEstablished), "session non établie : aucune clé dérivée"},
        {"peer key of 31 bytes",
         [id](TunnelTest& t) {
             t.link()->deliverFrame(peerFrame(base64url::encode(Bytes(31, 7)), id));
         },
         tunnelCase(TunnelError::Case::peerKeyInvalid), "clé publique du pair illisible"},
        {"peer key not base64url",
         [id](TunnelTest& t) { t.link()->deliverFrame(peerFrame("***", id)); },
         tunnelCase(TunnelError::Case::peerKeyInvalid), "clé publique du pair illisible"},
        {"peer session id not a UUID",
         [](TunnelTest& t) {
             // The test expects a session id that is not a UUID to surface as a ProtoError of kind
             // badKeyLength.
             t.link()->deliverFrame(peerFrame(t.viewer.publicKeyBase64URL(), "pas-un-uuid"));
         },
         protoCase(ProtoError::Case::badKeyLength), nullptr},
        {"all-zero peer key",
         [id](TunnelTest& t) {
             t.link()->deliverFrame(peerFrame(base64url::encode(Bytes(32)), id));
         },
         protoCase(ProtoError::Case::nonContributoryKey), nullptr},
        {"short message",
         [](TunnelTest& t) {
             // Two bytes, shorter than a frame header; any ProtoError is accepted.
             t.link()->deliver(TunnelInbound::binary({0x02, 0}));
         },
         [](const ErrorPtr& e) { return errorAs<ProtoError>(e) != nullptr; }, nullptr},
        {"unknown type",
         [](TunnelTest& t) {
             // A full-length header whose type byte is not a known message type.
             t.link()->deliver(TunnelInbound::binary(Bytes{0x77, 0, 0, 0, 0, 0, 0, 0}));
         },
         protoCase(ProtoError::Case::badType), nullptr},
        {"SESSION that is not JSON",
         [](TunnelTest& t) { t.link()->deliverFrame(Frame(MsgType::session, 0, toBytes("{"))); },
         [](const ErrorPtr& e) { return errorAs<JSONDecodeError>(e) != nullptr; }, nullptr},
        {"relay close with code and reason",
         [](TunnelTest& t) { t.link()->closeByServer(4408, "session_expired"); },
         tunnelCase(TunnelError::Case::closed),
         "connexion fermée par le relais (code 4408) \xE2\x80\x94 session_expired"},
        {"relay close with empty reason", [](TunnelTest& t) { t.link()->closeByServer(4001, ""); },
         tunnelCase(TunnelError::Case::closed), "connexion fermée par le relais (code 4001)"},
        {"network error",
         [](TunnelTest& t) {
             // For a network error, the close text is the error's own message.
             t.link()->fail(std::make_exception_ptr(NetworkError("connexion réinitialisée")));
         },
         [](const ErrorPtr& e) { return errorAs<NetworkError>(e) != nullptr; },
         "connexion réinitialisée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fresh() drops the tunnel, so started() builds a default one for this case.
        fresh();
        started();
        c.inject(*this);
        auto close = recorder().waitForKind("close");
        ASSERT_TRUE(close);
        EXPECT_TRUE(c.expected(close->error)) << close->text;
        if (c.text) {
            EXPECT_EQ(close->text, c.text);
        }
        EXPECT_EQ(tunnel->state(), State::closed);
        // Every fault ends with exactly one cancel, marked abnormal, and receive disarmed.
        ASSERT_EQ(link()->cancels().size(), 1u);
        EXPECT_TRUE(link()->cancels()[0].abnormal);
        EXPECT_FALSE(link()->receiveArmed());
        // The keep-alive is cancelled once.
        EXPECT_EQ(clock->cancelCount(), 1);
        // started() records no event, so the single event is the close.
        EXPECT_EQ(recorder().settle().size(), 1u) << "onClose only, once";
    }
}

TEST_F(TunnelTest, OtherMessagesAreIgnoredAndTheNextIsAwaited) {
    started();
    // The message is ignored and receive is armed again for the next one.
    ASSERT_TRUE(link()->deliver(TunnelInbound::other()));
    EXPECT_TRUE(link()->receiveArmed());
    EXPECT_EQ(tunnel->state(), State::awaitingSession);
}

TEST_F(TunnelTest, AMalformedCodeClosesAsProtocolMismatch) {
    started();
    // A five-digit code is refused: the close is local with 4400 protocol_error, and no session
    // event is sent.
    ASSERT_TRUE(link()->deliverFrame(sessionFrame("12345")));
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    auto local = errorAs<LocalClose>(close->error);
    ASSERT_TRUE(local) << close->text;
    EXPECT_EQ(local->reason(), CloseReason::protocolError);
    EXPECT_EQ(SessionEnding::from(close->error).kind(), SessionEnding::Case::protocolMismatch);
    ASSERT_EQ(link()->cancels().size(), 1u);
    EXPECT_EQ(link()->cancels()[0].code, 4400);
    EXPECT_EQ(link()->cancels()[0].reason, "protocol_error");
    EXPECT_EQ(recorder().count("session"), 0u);
}

TEST_F(TunnelTest, SealedFramesAreOpenedAndReplaysOrTamperingEndTheLink) {
    for (bool tamper : {false, true}) {
        SCOPED_TRACE(tamper ? "tampered" : "replayed");
        fresh();
        established();
        // The plaintext holds a NUL byte, so the string_view carries an explicit length of 6; a
        // plain literal would stop at the NUL.
        auto frame = fromViewer(MsgType::key, toBytes(std::string_view("\x01\x00KeyA", 6)), 0x05);
        ASSERT_TRUE(link()->deliverFrame(frame));
        auto secure = recorder().waitForKind("secure");
        ASSERT_TRUE(secure);
        EXPECT_EQ(secure->type, MsgType::key);
        EXPECT_EQ(asChars(secure->data), std::string_view("\x01\x00KeyA", 6));

        if (tamper) {
            // Flipping one bit of the payload's last byte must fail authentication.
            auto bad = fromViewer(MsgType::key, toBytes("x"));
            bad.payload.back() ^= 1;
            ASSERT_TRUE(link()->deliverFrame(bad));
        } else {
            // Delivering the same sealed frame twice must be refused as a replay.
            ASSERT_TRUE(link()->deliverFrame(frame));
        }
        auto close = recorder().waitForKind("close");
        ASSERT_TRUE(close);
        auto proto = errorAs<ProtoError>(close->error);
        ASSERT_TRUE(proto) << close->text;
        EXPECT_EQ(proto->kind(),
                  tamper ? ProtoError::Case::aead : ProtoError::Case::replayedSequence);
        // Only the first frame reached onSecureFrame in both passes.
        EXPECT_EQ(recorder().count("secure"), 1u);
    }
}

TEST_F(TunnelTest, ConsentIsGrantedOnceAndARefusalClosesWith4403) {
    started();
    // Repeated grants and a later forced grant give one consent event, and the consent stays
    // granted.
    tunnel->grantConsent();
    tunnel->grantConsent();
    tunnel->grantForcedConsent();
    recorder().waitFor(1);
    EXPECT_EQ(tunnel->consent(), VaviriTunnel::Consent::granted);
    EXPECT_EQ(recorder().settle().size(), 1u);

    // A refusal after a grant still closes, and a second refusal adds nothing: one cancel, and two
    // events in total.
    tunnel->refuseConsent();
    tunnel->refuseConsent();
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(errorAs<LocalClose>(close->error)->reason(), CloseReason::fingerprintRejected);
    EXPECT_EQ(SessionEnding::from(close->error).kind(), SessionEnding::Case::fingerprintRejected);
    ASSERT_EQ(link()->cancels().size(), 1u);
    EXPECT_EQ(link()->cancels()[0].code, 4403);
    EXPECT_EQ(link()->cancels()[0].reason, "fingerprint_rejected");
    EXPECT_EQ(tunnel->consent(), VaviriTunnel::Consent::refused);
    EXPECT_EQ(recorder().settle().size(), 2u);
}

TEST_F(TunnelTest, ForcedConsentAllowsSharingToo) {
    started();
    // Once forced, a later plain grant leaves it forced and adds no event.
    tunnel->grantForcedConsent();
    tunnel->grantConsent();
    EXPECT_EQ(tunnel->consent(), VaviriTunnel::Consent::forced);
    EXPECT_TRUE(allowsSharing(tunnel->consent()));
    EXPECT_FALSE(allowsSharing(VaviriTunnel::Consent::pending));
    EXPECT_FALSE(allowsSharing(VaviriTunnel::Consent::refused));
    EXPECT_EQ(recorder().waitFor(1).size(), 1u);
}

TEST_F(TunnelTest, ClosingSendsTheEndingsCloseCodeOrGoingAway) {
    struct Case {
        const char* name;
        ErrorPtr cause;
        // Code 0 means the close went out as a plain cancel with no code and no reason.
        int code;  // 0: cancel(abnormal: false)
        const char* reason;
    };
    const Case cases[] = {
        {"fingerprint rejected", std::make_exception_ptr(SessionEnding::fingerprintRejected()),
         4403, "fingerprint_rejected"},
        {"host identity rejected", std::make_exception_ptr(SessionEnding::hostIdentityRejected()),
         4404, "host_identity_rejected"},
        {"consent timed out", std::make_exception_ptr(SessionEnding::consentTimedOut()), 4408,
         "session_expired"},
        {"expired", std::make_exception_ptr(SessionEnding::expired()), 4408, "session_expired"},
        {"closed by client", std::make_exception_ptr(SessionEnding::closedByClient()), 4002,
         "client_closed"},
        {"security refused", std::make_exception_ptr(SessionEnding::securityRefused("x")), 4400,
         "protocol_error"},
        {"closed by operator", std::make_exception_ptr(SessionEnding::closedByOperator()), 0,
         nullptr},
        {"normal", std::make_exception_ptr(SessionEnding::normal()), 0, nullptr},
        {"no cause", nullptr, 0, nullptr},
        {"another error", std::make_exception_ptr(NetworkError("x")), 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        started();
        // As the runtime closes: with the ending's wire reason, handing the ending back.
        const auto reason = SessionEnding::from(c.cause).wireReason();
        tunnel->close(reason, c.cause);
        // Closing twice still produces one cancel and one onClose.
        tunnel->close(reason, c.cause);
        ASSERT_EQ(link()->cancels().size(), 1u);
        auto cancel = link()->cancels()[0];
        EXPECT_FALSE(cancel.abnormal);
        EXPECT_EQ(cancel.code, c.code);
        EXPECT_EQ(cancel.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
        auto events = recorder().waitFor(1);
        EXPECT_EQ(recorder().settle().size(), 1u) << "onClose once";
        // onClose hands back the very exception_ptr given to close().
        EXPECT_EQ(events[0].error, c.cause);
        EXPECT_EQ(tunnel->state(), State::closed);
    }
}

TEST_F(TunnelTest, CallbacksAreNotDeliveredOnceTheTunnelIsGone) {
    started();
    // Keep the recorder alive, drop the tunnel before its queued callbacks run.
    tunnel->grantConsent();
    tunnel->close();
    tunnel.reset();
    auto events = recorder().settle();
    EXPECT_LE(events.size(), 2u);  // whatever ran before the release, nothing after
    EXPECT_EQ(link()->cancels().size(), 1u);
}

TEST_F(TunnelTest, ARandomStreamOfMessagesNeverCrashesOrHangs) {
    // A fixed seed makes every round reproducible.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        fresh();
        established();
        // Stops early once receive is disarmed, which means the link has ended.
        for (int i = 0; i < 20 && link()->receiveArmed(); ++i) {
            Bytes b(rng() % 64);
            for (auto& x : b) {
                x = static_cast<std::uint8_t>(rng());
            }
            // Half the time with at least 8 bytes: byte 0 comes from the table, byte 1 stays
            // random, bytes 2 and 3 are zero, and bytes 4 to 7 hold the remaining length
            // big-endian. For 40 bytes, n is 32, so b[6] is 0 and b[7] is 32.
            if (b.size() >= 8 && rng() % 2) {
                // A plausible header with a consistent length, any type.
                b[0] = std::array<std::uint8_t, 6>{0x01, 0x02, 0x03, 0x10, 0x20, 0x4F}[rng() % 6];
                b[2] = b[3] = 0;
                auto n = static_cast<std::uint32_t>(b.size() - 8);
                b[4] = 0;
                b[5] = 0;
                b[6] = static_cast<std::uint8_t>(n >> 8);
                b[7] = static_cast<std::uint8_t>(n);
            }
            link()->deliver(TunnelInbound::binary(std::move(b)));
        }
        auto s = tunnel->state();
        // Each round must end either closed or still waiting for the next message.
        EXPECT_TRUE(s == State::closed || link()->receiveArmed()) << rawValue(s);
    }
}

}  // namespace
}  // namespace vazodizovo::testing
