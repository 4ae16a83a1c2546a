#include <gtest/gtest.h>

#include <thread>

#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/tunnel/tunnel_error.hpp"
#include "tests/unit/tunnel/tunnel_fixture.hpp"

namespace vazodizovo::testing {
namespace {

// A frame whose encoded message is exactly n bytes.
Frame frameOfSize(std::size_t n, MsgType type = MsgType::ping) {
    return Frame(type, 0, Bytes(n - Frame::headerLen, 0xAB));
}

TEST_F(TunnelTest, BackPressureRefusesDroppableFramesAboveOneMebibyteOnly) {
    make();
    transports().setAutoComplete(false);  // nothing drains until the test says so
    started();
    const auto hello = tunnel->pendingSendBytes();
    ASSERT_GT(hello, 0);

    tunnel->send(frameOfSize(VaviriTunnel::backpressureLimitBytes - hello));
    EXPECT_EQ(tunnel->pendingSendBytes(), 1048576);
    EXPECT_FALSE(tunnel->snapshot().backpressured);
    // Exactly at the limit a droppable frame still goes.
    EXPECT_TRUE(tunnel->sendDroppable(frameOfSize(9)));
    EXPECT_EQ(tunnel->pendingSendBytes(), 1048585);
    EXPECT_TRUE(tunnel->snapshot().backpressured);
    EXPECT_FALSE(tunnel->sendDroppable(frameOfSize(9)));
    EXPECT_EQ(tunnel->snapshot().droppedByBackpressure, 1);

    // Non-droppable frames are accepted whatever the backlog.
    tunnel->send(frameOfSize(100));
    EXPECT_EQ(tunnel->pendingSendBytes(), 1048685);
    ASSERT_TRUE(link()->waitForSent(4));

    // Draining gives the bytes back.
    link()->completeSends(nullptr, 3);
    EXPECT_EQ(tunnel->pendingSendBytes(), 100);
    EXPECT_TRUE(tunnel->sendDroppable(frameOfSize(9)));
    ASSERT_TRUE(link()->waitForSent(5));
    link()->completeSends();
    EXPECT_EQ(tunnel->pendingSendBytes(), 0);
    EXPECT_EQ(tunnel->snapshot().droppedByBackpressure, 1);
}

TEST_F(TunnelTest, TheLimitIsOneMebibyteAndOneByte) {
    // The boundary the other way round: 1048577 pending refuses.
    make();
    transports().setAutoComplete(false);
    started();
    tunnel->send(
        frameOfSize(VaviriTunnel::backpressureLimitBytes + 1 - tunnel->pendingSendBytes()));
    EXPECT_EQ(tunnel->pendingSendBytes(), 1048577);
    EXPECT_TRUE(tunnel->snapshot().backpressured);
    EXPECT_FALSE(tunnel->sendDroppable(frameOfSize(8)));
    EXPECT_EQ(tunnel->snapshot().droppedByBackpressure, 1);
}

TEST_F(TunnelTest, SealedSendsAreGatedByKeysAndConsent) {
    make();
    started();
    // Before PEER: no keys, even for an ungated type.
    EXPECT_THROW(tunnel->sendSecure(MsgType::stats, 0, toBytes("{}")), TunnelError);
    established();
    struct Case {
        MsgType type;
        bool droppable;
    };
    for (auto c : {Case{MsgType::video, false}, Case{MsgType::video, true},
                   Case{MsgType::mediaConfig, false}}) {
        try {
            if (c.droppable) {
                tunnel->sendSecureDroppable(c.type, 0, Bytes(10));
            } else {
                tunnel->sendSecure(c.type, 0, Bytes(10));
            }
            ADD_FAILURE() << "media sent before consent";
        } catch (const TunnelError& e) {
            EXPECT_EQ(e.kind(), TunnelError::Case::consentPending);
            EXPECT_EQ(e.description(),
                      "le client n'a pas encore confirmé l'empreinte : aucune image ne peut "
                      "partir (§5)");
        }
    }
    auto before = link()->sent().size();
    tunnel->sendSecure(MsgType::stats, 0, toBytes("{\"fps\":1}"));
    ASSERT_TRUE(link()->waitForSent(before + 1));

    tunnel->grantConsent();
    EXPECT_TRUE(tunnel->sendSecureDroppable(MsgType::video, 0, Bytes(1000, 1)));
    ASSERT_TRUE(link()->waitForSent(before + 2));
    auto frames = link()->sentFrames();
    auto video = frames.back();
    EXPECT_EQ(video.msgType, MsgType::video);
    // Opened in wire order, as the viewer's replay rule wants.
    EXPECT_EQ(viewerKeys->openedPayload(frames[frames.size() - 2], Direction::agentToViewer),
              toBytes("{\"fps\":1}"));
    EXPECT_EQ(viewerKeys->openedPayload(video, Direction::agentToViewer), Bytes(1000, 1));

    // An unsealed type is a programming error, refused without touching the wire.
    EXPECT_THROW(tunnel->sendSecure(MsgType::ping, 0, Bytes(8)), std::invalid_argument);
}

TEST_F(TunnelTest, AnOversizedFrameIsALinkFailure) {
    started();
    EXPECT_FALSE(tunnel->sendDroppable(Frame(MsgType::ping, 0, Bytes(Frame::maxPayload + 1))));
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(errorAs<ProtoError>(close->error)->kind(), ProtoError::Case::tooLarge);
}

TEST_F(TunnelTest, AWriteErrorIsALinkFailure) {
    make();
    transports().setAutoComplete(false);
    started();
    link()->completeSends(std::make_exception_ptr(NetworkError("écriture impossible")));
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text, "écriture impossible");
    EXPECT_EQ(tunnel->pendingSendBytes(), 0);
}

TEST_F(TunnelTest, AWriteThatFailsAfterTheRelaysCloseFrameEndsWithTheRelaysCode) {
    make();
    transports().setAutoComplete(false);
    started();
    link()->setReceivedClose(4001, "operator_closed");
    link()->completeSends(std::make_exception_ptr(NetworkError("écriture impossible")));
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    auto error = errorAs<TunnelError>(close->error);
    ASSERT_TRUE(error) << close->text;
    EXPECT_EQ(error->code(), 4001);
    EXPECT_EQ(SessionEnding::from(close->error).kind(), SessionEnding::Case::closedByOperator);
}

TEST_F(TunnelTest, SealedFramesFromTwoThreadsReachTheWireInSequenceOrder) {
    established();
    tunnel->grantConsent();
    const auto before = link()->sent().size();
    constexpr int kPerThread = 300;
    auto sender = [&](MsgType type) {
        for (int i = 0; i < kPerThread; ++i) {
            tunnel->sendSecure(type, 0, Bytes(64, static_cast<std::uint8_t>(i)));
        }
    };
    std::thread a(sender, MsgType::stats);
    std::thread b(sender, MsgType::mediaConfig);
    a.join();
    b.join();
    ASSERT_TRUE(link()->waitForSent(before + 2 * kPerThread));
    auto frames = link()->sentFrames();
    std::optional<std::uint64_t> last;
    for (std::size_t i = before; i < frames.size(); ++i) {
        auto seq = BE::readU64(frames[i].payload, 0);
        if (last) {
            EXPECT_GT(seq, *last);
        }
        last = seq;
        // The viewer's replay rule accepts every one of them.
        EXPECT_NO_THROW(viewerKeys->openedPayload(frames[i], Direction::agentToViewer));
    }
}

TEST_F(TunnelTest, CloseAfterPendingWritesHandsEarlierFramesOverFirst) {
    established();
    const auto before = link()->sent().size();
    tunnel->sendSecure(MsgType::hostIdentity, 0, toBytes("{\"host\":1}"));
    tunnel->closeAfterPendingWrites(CloseReason::clientClosed);
    auto close = recorder().waitForKind("close");
    ASSERT_TRUE(close);
    ASSERT_EQ(link()->cancels().size(), 1u);
    EXPECT_EQ(link()->cancels()[0].sentBefore, before + 1);
    EXPECT_EQ(link()->cancels()[0].code, 4002);
    EXPECT_EQ(link()->sentFrames().back().msgType, MsgType::hostIdentity);
}

TEST_F(TunnelTest, CloseAfterPendingWritesOutlivesAnOwnerThatLetsGoAtOnce) {
    established();
    // Something already being written, then the last frame and the close queued behind it.
    link()->holdSends();
    tunnel->sendSecure(MsgType::stats, 0, toBytes("{}"));
    ASSERT_TRUE(link()->waitForHeldSend());
    tunnel->sendSecure(MsgType::hostIdentity, 0, toBytes("{\"host\":1}"));
    tunnel->closeAfterPendingWrites(CloseReason::clientClosed);
    std::weak_ptr<VaviriTunnel> weak = tunnel;
    tunnel.reset();
    auto transport = link();
    transport->releaseSends();
    for (int i = 0; i < 100 && transport->cancels().empty(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    auto frames = transport->sentFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().msgType, MsgType::hostIdentity);
    auto cancels = transport->cancels();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].code, 4002);
    EXPECT_EQ(cancels[0].reason, std::optional<std::string>("client_closed"));
    EXPECT_EQ(cancels[0].sentBefore, frames.size());
    // Once the close is handed over, nothing keeps the tunnel alive.
    for (int i = 0; i < 100 && !weak.expired(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(weak.expired());
}

TEST_F(TunnelTest, FramesForAReplacedConnectionAreDiscardedAndTheirBytesReleased) {
    make(true);
    started();
    // Hold the send queue inside the transport, queue one more frame for this connection, then
    // lose the connection.
    link()->holdSends();
    tunnel->send(frameOfSize(100));
    ASSERT_TRUE(link()->waitForHeldSend());
    tunnel->send(frameOfSize(200));
    auto first = link();
    first->fail(std::make_exception_ptr(NetworkError("perdu")));
    ASSERT_TRUE(recorder().waitForKind("disconnected"));
    first->releaseSends();
    // The held frame completes on the old transport, the queued one never reaches it.
    ASSERT_TRUE(first->waitForSent(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(first->sent().size(), 2u);
    EXPECT_EQ(tunnel->pendingSendBytes(), 0);

    // Frames sent while waiting to reconnect have no transport: dropped, bytes released.
    tunnel->send(frameOfSize(300));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tunnel->pendingSendBytes(), 0);
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::connecting);

    // A late write error from the old connection does not touch the new one.
    ASSERT_TRUE(retry->fire());
    ASSERT_EQ(transports().count(), 2u);
    ASSERT_TRUE(link()->waitForSent(1));
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::awaitingSession);
}

TEST_F(TunnelTest, LateErrorsFromAReplacedConnectionAreIgnored) {
    make(true);
    transports().setAutoComplete(false);
    started();
    auto first = link();
    first->fail(std::make_exception_ptr(NetworkError("perdu")));
    ASSERT_TRUE(retry->fire());
    ASSERT_TRUE(link()->waitForSent(1));
    ASSERT_NE(link(), first);
    // The old HELLO's write fails now: it belongs to a connection that is gone.
    first->completeSends(std::make_exception_ptr(NetworkError("trop tard")));
    EXPECT_EQ(recorder().settle().size(), 1u);  // the disconnection only
    EXPECT_EQ(tunnel->state(), VaviriTunnel::State::awaitingSession);
}

}  // namespace
}  // namespace vazodizovo::testing
