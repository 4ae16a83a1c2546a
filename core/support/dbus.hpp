#pragma once
// sd-bus, owned and driven by one thread. An sd_bus is not thread-safe: every use of it runs on
// the bus thread ("ovane.vaviri.dbus"), other threads hand it jobs. Signals are handled there
// too, so their handlers must only copy what they need and hand work on.
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/support/error.hpp"
#include "core/support/task_queue.hpp"

namespace vazodizovo::dbus {

struct MessageUnref {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct BusUnref {
    void operator()(sd_bus* b) const noexcept { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;

// A failed bus call or a bus that cannot be reached.
class DBusError : public Error {
  public:
    // `what`: the call; `detail`: the bus's error name and message, or errno's text.
    DBusError(const std::string& what, const std::string& detail)
        : Error("bus de session : " + what + " : " + detail), errorName_() {}
    DBusError(const std::string& what, const sd_bus_error& e);
    DBusError(const std::string& what, int negativeErrno);
    // The D-Bus error name when the peer answered with one.
    const std::string& errorName() const noexcept { return errorName_; }

  private:
    std::string errorName_;
};

// A message reader's result, checked: throws DBusError on a negative value.
int check(int r, const char* what);

// Calls a method and returns its reply; throws DBusError. Only on the bus thread (or on a bus
// no other thread uses).
Message call(sd_bus* bus, const char* destination, const char* path, const char* interface,
             const char* member, const std::function<void(sd_bus_message*)>& fill = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A property's value as the reply message positioned on its variant's content.
Message property(sd_bus* bus, const char* destination, const char* path, const char* interface,
                 const char* name, const char* signature);

// The session bus on a connection of its own, for a short exchange; throws DBusError.
Bus openUserBus();

// Reads an a{sv}, giving each key to `entry`, positioned on the variant; `entry` reads it and
// returns true, or returns false to have it skipped. Throws DBusError.
void readDict(sd_bus_message* m,
              const std::function<bool(std::string_view key, sd_bus_message* m)>& entry);

// The variant's content when it has `signature`; false (nothing read) otherwise.
template <class T>
bool readVariant(sd_bus_message* m, const char* signature, T* out) {
    char type = 0;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(m, &type, &contents), "v");
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr ||
        std::string_view(contents) != signature) {
        return false;
    }
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, signature), "v");
    check(sd_bus_message_read_basic(m, signature[0], out), "v");
    check(sd_bus_message_exit_container(m), "v");
    return true;
}

void appendStringArray(sd_bus_message* m, const std::vector<std::string>& items);
std::vector<std::string> readStringArray(sd_bus_message* m);

// The session bus on a thread of its own. Destruction stops the thread and closes the bus
// (the peer sees the connection go).
class BusThread {
  public:
    // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS); throws DBusError.
    static std::shared_ptr<BusThread> openSession();
    ~BusThread();
    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Runs the job on the bus thread and waits for it (inline when called there). Rethrows
    // what the job throws; throws DBusError when the bus thread has stopped or the job did
    // not run within `timeout`.
    template <class F>
    auto run(F job, std::chrono::milliseconds timeout = std::chrono::seconds(10))
        -> decltype(job(static_cast<sd_bus*>(nullptr))) {
        using R = decltype(job(static_cast<sd_bus*>(nullptr)));
        if (onBusThread()) {
            return job(state_->bus.get());
        }
        auto task = std::make_shared<std::packaged_task<R(sd_bus*)>>(std::move(job));
        auto result = task->get_future();
        if (!post([task](sd_bus* b) { (*task)(b); })) {
            throw DBusError("appel", "connexion fermée");
        }
        if (result.wait_for(timeout) != std::future_status::ready) {
            throw DBusError("appel", "délai dépassé");
        }
        return result.get();
    }
    // Runs the job on the bus thread later; false once the thread has stopped.
    bool post(std::function<void(sd_bus*)> job);
    bool onBusThread() const noexcept;
    // Whether the connection still stands.
    bool open() const;

  private:
    // Shared with the thread, which may outlive this object by one turn when the last owner
    // lets go from a job or a signal handler on the bus thread itself.
    struct State {
        Bus bus;
        TaskQueue jobs{TaskQueue::Consumer::polling};
        std::thread::id threadId;
        mutable std::mutex mutex;
        bool stopping = false;
        bool closed = false;
    };
    explicit BusThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vazodizovo::dbus
