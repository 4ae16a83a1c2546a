/*
 * Tests SessionTerminator, which takes over chosen signals and calls a handler on its own serial
 * queue with the signal number and a readable name. While armed, only the first signal reaches the
 * handler and later ones are swallowed. disarm, a repeated disarm, or destroying the terminator
 * restore the default action, which the tests check through sigaction. A Witness with its own Asio
 * signal_set confirms that every signal sent was delivered before calls are counted. A death test
 * in a re-executed process checks that the signal kills again after disarm.
 */
#include "core/runtime/terminator.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <semaphore>
#include <thread>

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// Passing null as the new action only queries the current disposition and changes nothing.
bool hasDefaultAction(int signal) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

struct Delivery {
    int signal;
    std::string name;
    bool onQueue;
};

// Records what reaches onSignal.
struct Recorder {
    std::mutex mutex;
    std::vector<Delivery> seen;
    std::counting_semaphore<16> arrived{0};

    std::vector<Delivery> snapshot() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Waits until `count` deliveries of the signals have reached Asio, seen by a listener of the
// test's own, so that the terminator has had every chance to react to them too.
class Witness {
  public:
    // A second signal_set on the same signals lets the test observe each delivery on its own,
    // apart from the terminator.
    explicit Witness(const std::vector<int>& signals)
        : set_(IoPool::shared().context()), remaining_(0) {
        for (int s : signals) {
            set_.add(s);
        }
    }
    void expect(int count) {
        // Deliveries that arrived before the first async_wait are queued by the signal_set, so
        // counting can start after the signals were sent.
        remaining_ = count;
        wait();
    }
    bool done() { return future_.wait_for(10s) == std::future_status::ready; }

  private:
    void wait() {
        set_.async_wait([this](const boost::system::error_code& ec, int) {
            // On an error the wait stops and the promise stays unset, so done() reports a timeout.
            if (ec) {
                return;
            }
            if (--remaining_ == 0) {
                promise_.set_value();
            } else {
                wait();
            }
        });
    }
    boost::asio::signal_set set_;
    int remaining_;
    std::promise<void> promise_;
    // The future is taken at construction, so done() can wait on it before the promise is set.
    std::future<void> future_ = promise_.get_future();
};

// Posting a no-op and waiting for it relies on the serial queue running tasks in order, so any
// handler work queued earlier has finished.
void drain(const SerialQueue& queue) {
    std::binary_semaphore done{0};
    queue.post([&] { done.release(); });
    ASSERT_TRUE(done.try_acquire_for(10s));
}

TEST(SessionTerminator, Names) {
    // Signals 2 and 15 have their own names; any other number is expected as "signal N".
    EXPECT_EQ(SessionTerminator::name(2), "Ctrl-C");
    EXPECT_EQ(SessionTerminator::name(15), "arrêt du programme");
    EXPECT_EQ(SessionTerminator::name(1), "signal 1");
    EXPECT_EQ(SessionTerminator::name(10), "signal 10");
}

TEST(SessionTerminator, OnlyTheFirstSignalReachesTheHandler) {
    struct Row {
        const char* name;
        std::vector<int> sent;
        int expected;
    };
    const Row rows[] = {
        {"two interrupts", {SIGINT, SIGINT}, SIGINT},
        {"terminate after interrupt", {SIGINT, SIGTERM}, SIGINT},
        {"interrupt after terminate", {SIGTERM, SIGINT, SIGTERM}, SIGTERM},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder recorder;
        std::shared_ptr<SessionTerminator> terminator;
        // terminator is assigned before any signal is sent, so the handler can reach its queue
        // through the captured reference.
        terminator = SessionTerminator::create([&](int signal, const std::string& name) {
            {
                std::lock_guard lock(recorder.mutex);
                recorder.seen.push_back({signal, name, terminator->queue().isCurrent()});
            }
            recorder.arrived.release();
        });
        terminator->arm({SIGINT, SIGTERM});
        EXPECT_FALSE(hasDefaultAction(SIGINT));
        EXPECT_FALSE(hasDefaultAction(SIGTERM));

        Witness witness({SIGINT, SIGTERM});
        // The first signal is sent alone and awaited, so the later signals surely arrive after the
        // handler has run.
        ASSERT_EQ(::kill(::getpid(), row.sent.front()), 0);
        ASSERT_TRUE(recorder.arrived.try_acquire_for(10s));
        for (std::size_t i = 1; i < row.sent.size(); ++i) {
            ASSERT_EQ(::kill(::getpid(), row.sent[i]), 0);
        }
        // The witness counts every signal sent, including the first one.
        witness.expect(static_cast<int>(row.sent.size()));
        ASSERT_TRUE(witness.done());
        drain(terminator->queue());

        const auto seen = recorder.snapshot();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].signal, row.expected);
        EXPECT_EQ(seen[0].name, SessionTerminator::name(row.expected));
        EXPECT_TRUE(seen[0].onQueue) << "runs on " << terminator->queue().label();
        // Disarming resets the handlers, so the next row arms from the default action.
        terminator->disarm();
    }
}

TEST(SessionTerminator, DisarmRestoresTheDefaultAction) {
    std::atomic<int> calls{0};
    auto terminator = SessionTerminator::create([&](int, const std::string&) { ++calls; });
    EXPECT_EQ(terminator->queue().label(), "ovane.vaviri.signals");
    ASSERT_TRUE(hasDefaultAction(SIGTERM));
    terminator->arm({SIGTERM});
    EXPECT_FALSE(hasDefaultAction(SIGTERM));
    terminator->disarm();
    EXPECT_TRUE(hasDefaultAction(SIGTERM));
    terminator->disarm();  // twice is harmless
    EXPECT_TRUE(hasDefaultAction(SIGTERM));

    // Gone without disarming: its signals are given back too.
    terminator->arm({SIGINT});
    EXPECT_FALSE(hasDefaultAction(SIGINT));
    terminator.reset();
    EXPECT_TRUE(hasDefaultAction(SIGINT));
    EXPECT_EQ(calls.load(), 0);
}

// The whole cycle in a fresh process (re-executed, so that it shares no signal pipe with this
// one), where the last signal may kill it.
void armSwallowDisarmThenDie() {
    // A private io_context, run by hand in the child, keeps the signal handling independent of the
    // shared pool.
    boost::asio::io_context context;
    std::atomic<int> calls{0};
    auto terminator = SessionTerminator::create([&](int, const std::string&) { ++calls; }, context);
    terminator->arm({SIGTERM});
    ::kill(::getpid(), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        // Runs one handler at a time until the first delivery or the 10 s deadline.
        context.run_one_for(100ms);
    }
    // Exit codes 3 and 4 set these failures apart from the expected death by SIGTERM.
    if (calls.load() != 1) {
        ::_exit(3);
    }
    ::kill(::getpid(), SIGTERM);  // swallowed
    // restart readies the context to run again after the earlier run calls returned.
    context.restart();
    context.run_for(100ms);
    terminator->disarm();
    ::kill(::getpid(), SIGTERM);  // now fatal
    ::_exit(calls.load() == 1 ? 0 : 4);
}

TEST(SessionTerminator, AfterDisarmTheSignalKillsAgain) {
    // The threadsafe style re-executes the test binary, so the child starts with no pool threads
    // or signal state of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death by SIGTERM is expected only if disarm restored the default action.
    EXPECT_EXIT(armSwallowDisarmThenDie(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vazodizovo
