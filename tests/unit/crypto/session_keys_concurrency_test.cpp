// Several threads sealing and opening on the same session keys at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/crypto/keypair.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/session_keys.hpp"
#include "core/protocol/be.hpp"
#include "core/protocol/proto_error.hpp"

namespace vazodizovo {
namespace {

// Thread count for each test, also used as the barrier's party count.
constexpr int kThreads = 4;

struct Session {
    std::shared_ptr<SessionKeys> agent;
    std::shared_ptr<SessionKeys> viewer;
};

// Each side derives from its own private key and the other's public key with the same random UUID
// text, so the two SessionKeys hold matching keys.
Session newSession() {
    Keypair agent;
    Keypair viewer;
    auto id = randomUuid().text();
    return {agent.derive(viewer.publicBytes(), id), viewer.derive(agent.publicBytes(), id)};
}

// Four threads seal 200 frames each on one agent SessionKeys. The 800 sequence numbers, read from
// the first 8 payload bytes, must all differ, and since the largest is 799 they are exactly 0 to
// 799.
TEST(SessionKeysConcurrency, ConcurrentSealsNumberEveryFrameOnce) {
    auto s = newSession();
    constexpr int perThread = 200;
    std::vector<std::vector<Frame>> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own sealed[t], so the result vectors need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                Bytes plain(static_cast<std::size_t>(i % 64), static_cast<std::uint8_t>(t));
                sealed[t].push_back(
                    s.agent->sealedFrame(MsgType::video, 0, Direction::agentToViewer, plain));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::map<std::uint64_t, const Frame*> bySeq;
    for (const auto& list : sealed) {
        for (const auto& f : list) {
            EXPECT_TRUE(bySeq.emplace(BE::readU64(f.payload, 0), &f).second) << "number reused";
        }
    }
    ASSERT_EQ(bySeq.size(), std::size_t{kThreads * perThread});
    EXPECT_EQ(bySeq.rbegin()->first, std::uint64_t{kThreads * perThread - 1});
    // In number order, every frame opens at the other end.
    for (const auto& [seq, frame] : bySeq) {
        EXPECT_NO_THROW(s.viewer->openedPayload(*frame, Direction::agentToViewer)) << seq;
    }
}

// The viewer seals 100 frames, and for each frame all four threads try to open it on the agent at
// once. Only one open can win per frame, so 100 are accepted and 300 report replayedSequence.
TEST(SessionKeysConcurrency, RacingOpensOfOneFrameAcceptItOnce) {
    auto s = newSession();
    constexpr int rounds = 100;
    std::vector<Frame> frames;
    for (int i = 0; i < rounds; ++i) {
        frames.push_back(
            s.viewer->sealedFrame(MsgType::pointer, 0, Direction::viewerToAgent, Bytes(16, 1)));
    }
    std::atomic<int> accepted{0};
    std::atomic<int> replays{0};
    std::atomic<int> other{0};
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (const auto& frame : frames) {
                // The barrier releases all four threads onto the same frame together, so the opens
                // race instead of running one frame at a time.
                sync.arrive_and_wait();
                try {
                    s.agent->openedPayload(frame, Direction::viewerToAgent);
                    ++accepted;
                } catch (const ProtoError& e) {
                    (e.kind() == ProtoError::Case::replayedSequence ? replays : other)++;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(accepted.load(), rounds);
    EXPECT_EQ(replays.load(), rounds * (kThreads - 1));
    // Any other ProtoError, such as an authentication failure under contention, is counted here
    // and must not occur.
    EXPECT_EQ(other.load(), 0);
}

TEST(SessionKeysConcurrency, SealingAndOpeningBothWaysAtOnce) {
    auto s = newSession();
    constexpr int count = 300;
    // Each direction: one thread seals in order while another opens what it has received so
    // far, on the same SessionKeys objects the other direction is using.
    struct Pipe {
        // The mutex guards both q and done; frames leave in push order, so each receiver opens
        // numbers in increasing order.
        std::mutex m;
        std::deque<Frame> q;
        bool done = false;
    };
    Pipe toViewer;
    Pipe toAgent;
    // Frame i carries i bytes of value i, truncated to 8 bits. The lock is held only for the push,
    // so sealing overlaps with the other threads' sealing and opening on the same objects.
    auto sender = [&](SessionKeys& keys, Direction dir, Pipe& pipe, MsgType type) {
        for (int i = 0; i < count; ++i) {
            Bytes plain(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
            Frame f = keys.sealedFrame(type, 0, dir, plain);
            std::lock_guard g(pipe.m);
            pipe.q.push_back(std::move(f));
        }
        // done is set under the same lock after the last push, so a receiver that sees done with
        // an empty queue has already taken every frame.
        std::lock_guard g(pipe.m);
        pipe.done = true;
    };
    std::atomic<int> failures{0};
    auto receiver = [&](SessionKeys& keys, Direction dir, Pipe& pipe) {
        int expected = 0;
        for (;;) {
            std::optional<Frame> f;
            {
                std::lock_guard g(pipe.m);
                if (!pipe.q.empty()) {
                    f = std::move(pipe.q.front());
                    pipe.q.pop_front();
                } else if (pipe.done) {
                    break;
                }
            }
            // If nothing is queued yet, the receiver yields and polls again.
            if (!f) {
                std::this_thread::yield();
                continue;
            }
            Bytes plain = keys.openedPayload(*f, dir);
            // The plaintext must match the frame's position in the stream.
            if (plain !=
                Bytes(static_cast<std::size_t>(expected), static_cast<std::uint8_t>(expected))) {
                ++failures;
            }
            ++expected;
        }
        // A count below 300 means frames were lost between sender and receiver.
        if (expected != count) {
            ++failures;
        }
    };
    std::vector<std::thread> threads;
    // s.agent is used by this sender and by the viewerToAgent receiver at the same time, and
    // s.viewer likewise, so each object seals one direction while opening the other.
    threads.emplace_back(sender, std::ref(*s.agent), Direction::agentToViewer, std::ref(toViewer),
                         MsgType::video);
    threads.emplace_back(sender, std::ref(*s.viewer), Direction::viewerToAgent, std::ref(toAgent),
                         MsgType::key);
    threads.emplace_back(receiver, std::ref(*s.viewer), Direction::agentToViewer,
                         std::ref(toViewer));
    threads.emplace_back(receiver, std::ref(*s.agent), Direction::viewerToAgent, std::ref(toAgent));
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vazodizovo
