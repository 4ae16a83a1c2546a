#include "app/terminal/main_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vazodizovo {
namespace {

using namespace std::chrono_literals;

// What the loop reported, in order: "started", "line:<text>", "end".
class Record {
  public:
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(MainLoop, EachLineIsAnnouncedAtItsFirstCharacter) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string input = "12\n\n3\r\n";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    MainLoop loop;
    Record record;
    loop.run(
        fds[0], [&](const std::string& line) { record.add("line:" + line); },
        [&] {
            record.add("end");
            loop.quit(0);
        },
        [&] { record.add("started"); });
    close(fds[0]);
    EXPECT_EQ(record.events(), (std::vector<std::string>{"started", "line:12", "line:", "started",
                                                         "line:3", "end"}));
}

// On a terminal the first key of a line is seen before Enter: that is when the person chose.
// The loop echoes and erases itself, and gives the terminal back as it found it.
TEST(MainLoop, ATerminalIsReadKeyByKeyAndGivenBack) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    MainLoop loop;
    Record record;
    std::thread runner([&] {
        loop.run(
            slave, [&](const std::string& line) { record.add("line:" + line); },
            [&] { record.add("end"); }, [&] { record.add("started"); });
    });
    // The loop ends and its thread is joined however the test ends.
    struct Stop {
        Stop(MainLoop& l, std::thread& r) : loop(l), runner(r) {}
        MainLoop& loop;
        std::thread& runner;
        ~Stop() {
            loop.post([this] { loop.quit(0); });
            runner.join();
        }
    };
    std::optional<Stop> stop(std::in_place, loop, runner);
    // Typed once the loop has the terminal (the kernel would echo a key typed before).
    for (int i = 0; i < 1000; ++i) {
        termios now{};
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        if ((now.c_lflag & ICANON) == 0) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(write(master, "1", 1), 1);
    ASSERT_TRUE(record.waitFor(1));
    EXPECT_EQ(record.events(), std::vector<std::string>{"started"}) << "no line before Enter";
    const std::string rest =
        "\x7f"
        "2\r";
    ASSERT_EQ(write(master, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_TRUE(record.waitFor(3));
    // Erased to nothing, the line starts again with its next key.
    EXPECT_EQ(record.events(), (std::vector<std::string>{"started", "started", "line:2"}));
    stop.reset();
    // The loop's own echo, as the terminal's would have been: the key, its erasure, the next.
    std::string echoed;
    char buffer[256];
    pollfd readable{master, POLLIN, 0};
    while (poll(&readable, 1, 100) > 0) {
        const auto n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        echoed.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(echoed.rfind("1\b \b2", 0), 0u) << echoed;

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u) << "the terminal is given back line by line";
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    close(slave);
    close(master);
}

}  // namespace
}  // namespace vazodizovo
