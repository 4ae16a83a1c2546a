/*
 * Wraps sd-bus. It turns negative errno results and bus error replies into DBusError, and provides
 * blocking method calls, property reads, and a{sv} and string-array helpers. BusThread owns a
 * session connection and a thread whose loop runs queued jobs, drains sd_bus_process, then polls
 * the bus socket and the job queue's wake descriptor using the bus's own timeout. State is shared
 * by the owner and that thread, so either may release it last; its stopping and closed flags,
 * under its mutex, tell post() and open() whether jobs can still run.
 */
#include "core/support/dbus.hpp"

#include <poll.h>
#include <pthread.h>

#include <cstring>

namespace vazodizovo::dbus {

namespace {

std::string errnoText(int negativeErrno) {
    // sd-bus reports failures as negative errno values, so the sign is flipped for strerror.
    return std::strerror(-negativeErrno);
}

// Frees whatever sd_bus_call filled into the error on every exit path, including the throws below.
struct ErrorHolder {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~ErrorHolder() { sd_bus_error_free(&e); }
};

}  // namespace

DBusError::DBusError(const std::string& what, const sd_bus_error& e)
    : Error("bus de session : " + what + " : " + (e.name ? e.name : "?") + " (" +
            (e.message ? e.message : "") + ")"),
      errorName_(e.name ? e.name : "") {}

DBusError::DBusError(const std::string& what, int negativeErrno)
    : DBusError(what, errnoText(negativeErrno)) {}

int check(int r, const char* what) {
    if (r < 0) {
        // Otherwise r is returned unchanged, because readers use positive results to mean that
        // more data follows.
        throw DBusError(what, r);
    }
    return r;
}

Message call(sd_bus* bus, const char* destination, const char* path, const char* interface,
             const char* member, const std::function<void(sd_bus_message*)>& fill,
             std::chrono::milliseconds timeout) {
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member), member);
    // Owned from here, so the request is released even if fill throws.
    Message request(raw);
    if (fill) {
        fill(request.get());
    }
    ErrorHolder error;
    sd_bus_message* reply = nullptr;
    // sd_bus_call takes microseconds: the default 5000 ms becomes 5000000.
    int r = sd_bus_call(bus, request.get(), static_cast<std::uint64_t>(timeout.count()) * 1000,
                        &error.e, &reply);
    if (r < 0) {
        // A reply carrying an error is reported with its D-Bus name; otherwise the errno text is
        // used.
        if (sd_bus_error_is_set(&error.e)) {
            throw DBusError(member, error.e);
        }
        throw DBusError(member, r);
    }
    return Message(reply);
}

Message property(sd_bus* bus, const char* destination, const char* path, const char* interface,
                 const char* name, const char* signature) {
    auto reply = call(
        bus, destination, path, "org.freedesktop.DBus.Properties", "Get",
        [&](sd_bus_message* m) { check(sd_bus_message_append(m, "ss", interface, name), name); });
    // Leaves the reply positioned inside the variant; this throws when the variant's type differs
    // from signature.
    check(sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_VARIANT, signature), name);
    return reply;
}

Bus openUserBus() {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
        throw DBusError("connexion", r);
    }
    return Bus(raw);
}

// Reads an a{sv}, giving each key to `entry`, positioned on the variant; `entry` reads it and
// returns true, or returns false to have it skipped.
void readDict(sd_bus_message* m,
              const std::function<bool(std::string_view key, sd_bus_message* m)>& entry) {
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}"), "a{sv}");
    // Entering returns 0 past the last entry, which ends the loop.
    while (check(sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv"), "{sv}") > 0) {
        const char* key = nullptr;
        check(sd_bus_message_read(m, "s", &key), "{sv}");
        if (!entry(key, m)) {
            // Skipping moves the read position to the end of the entry, so exit_container
            // succeeds.
            check(sd_bus_message_skip(m, "v"), "{sv}");
        }
        check(sd_bus_message_exit_container(m), "{sv}");
    }
    check(sd_bus_message_exit_container(m), "a{sv}");
}

void appendStringArray(sd_bus_message* m, const std::vector<std::string>& items) {
    check(sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s"), "as");
    for (const auto& s : items) {
        check(sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, s.c_str()), "as");
    }
    check(sd_bus_message_close_container(m), "as");
}

std::vector<std::string> readStringArray(sd_bus_message* m) {
    std::vector<std::string> out;
    check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s"), "as");
    const char* s = nullptr;
    // Reading returns 0 after the last element.
    while (check(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &s), "as") > 0) {
        out.emplace_back(s);
    }
    check(sd_bus_message_exit_container(m), "as");
    return out;
}

std::shared_ptr<BusThread> BusThread::openSession() {
    auto state = std::make_shared<State>();
    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) {
        throw DBusError("connexion", r);
    }
    state->bus.reset(raw);
    if (state->jobs.wakeFd() < 0) {
        throw DBusError("connexion", -errno);
    }
    std::shared_ptr<BusThread> self(new BusThread(state));
    std::promise<void> started;
    auto ready = started.get_future();
    // openSession waits on the future before returning, so the captured reference to started stays
    // valid until the thread sets it.
    self->thread_ = std::thread([state, &started] {
        pthread_setname_np(pthread_self(), "ovane.dbus");
        {
            std::lock_guard lock(state->mutex);
            // Set before started is signalled, so onBusThread() is correct as soon as openSession
            // returns.
            state->threadId = std::this_thread::get_id();
        }
        started.set_value();
        loop(state);
    });
    ready.wait();
    return self;
}

BusThread::~BusThread() {
    {
        std::lock_guard lock(state_->mutex);
        // Set before closing the queue, so post() refuses new jobs and the loop leaves on its next
        // check.
        state_->stopping = true;
    }
    state_->jobs.close();
    // From the bus thread itself, the loop ends after this turn and frees the state.
    joinOrDetach(thread_);
}

bool BusThread::onBusThread() const noexcept {
    std::lock_guard lock(state_->mutex);
    return state_->threadId == std::this_thread::get_id();
}

bool BusThread::post(std::function<void(sd_bus*)> job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping || state_->closed) {
            return false;
        }
    }
    // The job holds State only weakly; if State is freed before it runs, the job is skipped.
    return state_->jobs.post([state = std::weak_ptr<State>(state_), job = std::move(job)] {
        if (auto s = state.lock()) {
            job(s->bus.get());
        }
    });
}

bool BusThread::open() const {
    std::lock_guard lock(state_->mutex);
    return !state_->closed && !state_->stopping;
}

// The loop holds the shared State, which keeps it alive until the loop returns even after the
// BusThread is destroyed.
void BusThread::loop(const std::shared_ptr<State>& state) {
    sd_bus* bus = state->bus.get();
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->stopping) {
                break;
            }
        }
        state->jobs.runPending();
        // Then everything already read from the socket: a call made by a job may have queued
        // signals that poll() will not report again.
        for (;;) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                std::lock_guard lock(state->mutex);
                // A negative result means the connection failed; closed makes open() false and
                // post() refuse jobs, and stops the socket being polled.
                state->closed = true;
                break;
            }
            if (r == 0) {
                break;
            }
        }
        // UINT64_MAX means no deadline, so poll waits until woken.
        std::uint64_t timeoutUsec = UINT64_MAX;
        sd_bus_get_timeout(bus, &timeoutUsec);
        int timeoutMs = -1;
        if (timeoutUsec != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::uint64_t nowUsec = std::uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
            // The deadline is absolute monotonic microseconds, rounded up to milliseconds so poll
            // does not wake early: 1500 µs ahead gives (1500+999)/1000 = 2 ms, and a past deadline
            // gives 0.
            timeoutMs = timeoutUsec > nowUsec ? int((timeoutUsec - nowUsec + 999) / 1000) : 0;
        }
        bool closed;
        {
            std::lock_guard lock(state->mutex);
            closed = state->closed;
        }
        // A closed bus is only waited on for the stop.
        pollfd fds[2] = {{closed ? -1 : sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0},
                         {state->jobs.wakeFd(), POLLIN, 0}};
        ::poll(fds, 2, closed ? -1 : timeoutMs);
    }
}

}  // namespace vazodizovo::dbus
