/*
 * Implements the clipboard over a compositor D-Bus session. Writes take ownership by announcing
 * types and keeping the bytes in content_; reads answer from content_ or pull each type from the
 * current owner through a pipe. Bus callbacks only record the owner's types and queue transfer
 * requests, and a worker thread started with the first session answers those requests by writing
 * owned bytes to a descriptor the session hands out. One mutex and one condition variable guard
 * all shared state. The destructor waits on them for pending copies before stopping the worker and
 * then the session.
 */
#include "core/input/clipboard_mutter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/support/dbus.hpp"
#include "core/support/dbus_mutter.hpp"
#include "core/support/may_block.hpp"
#include "core/support/unique_fd.hpp"

namespace vazodizovo {
namespace {

using Clock = std::chrono::steady_clock;

// Text types, in order of preference; what this clipboard offers for a text.
const std::vector<std::string> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING",
                                             "text/plain", "STRING", "TEXT"};

// Reads until the end, at most `limit` bytes, until `deadline`; nothing on failure.
std::optional<std::string> readAll(const UniqueFd& fd, std::size_t limit,
                                   Clock::time_point deadline) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // With the descriptor non-blocking, a read after poll cannot stall past the deadline. The
    // content is returned only once the writer closes its end.
    std::string out;
    char buffer[65536];
    for (;;) {
        // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as
        // expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        // A poll interrupted by a signal loops back like a timeout, and the deadline check at the
        // top ends the loop.
        if (r < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A zero-byte read is end of file: what has arrived is the whole content, possibly empty.
        if (n == 0) {
            return out;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // Going over the limit discards everything. With limit 100 and 80 bytes held, a 30-byte
        // chunk makes the result nothing, not a truncated 100 bytes.
        if (out.size() + std::size_t(n) > limit) {
            return std::nullopt;
        }
        out.append(buffer, std::size_t(n));
    }
}

// Uses the same non-blocking poll loop as readAll. Empty data succeeds at once, while a timeout or
// an unrecoverable error returns false, possibly after a partial write.
bool writeAll(const UniqueFd& fd, const std::string& data, Clock::time_point deadline) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < data.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd.get(), POLLOUT, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write only advances done, and the next pass polls for room again.
        done += std::size_t(n);
    }
    return true;
}

class MutterClipboard final : public ClipboardAccess,
                              public std::enable_shared_from_this<MutterClipboard> {
  public:
    explicit MutterClipboard(ClipboardOptions options) : options_(std::move(options)) {}

    ~MutterClipboard() override {
        std::shared_ptr<dbus::MutterSession> session;
        {
            std::unique_lock lock(mutex_);
            // The compositor's clipboard manager reads what we own as soon as we own it: let
            // it finish, or the clipboard empties when the session goes.
            changed_.wait_until(lock, Clock::now() + options_.handoffTimeout,
                                [&] { return transfers_.empty() && !busy_ && !awaitingCopy_; });
            // From here the worker exits once its queue is empty. session_ is moved out so the
            // session is stopped outside the lock, after the worker is joined.
            stopping_ = true;
            session = std::move(session_);
        }
        changed_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
        if (session) {
            session->stop();
        }
    }

    std::optional<std::string> readString() override {
        assertMayBlock("presse-papiers GNOME");
        auto session = ensureSession();
        if (!session) {
            return std::nullopt;
        }
        {
            std::lock_guard lock(mutex_);
            // While this process owns the clipboard, the text comes from content_ in kTextTypes
            // order instead of a bus request back to ourselves.
            if (owned_) {
                for (const auto& t : kTextTypes) {
                    if (auto it = content_.find(t); it != content_.end()) {
                        return it->second;
                    }
                }
                return std::nullopt;
            }
        }
        // Each offered text type gets its own readTimeout. The first type that yields bytes wins,
        // even if it yields an empty string.
        for (const auto& type : textTypesOffered()) {
            if (auto text = read(*session, type, options_.snapshotLimit,
                                 Clock::now() + options_.readTimeout)) {
                return text;
            }
        }
        return std::nullopt;
    }

    void writeString(const std::string& text) override {
        assertMayBlock("presse-papiers GNOME");
        std::map<std::string, std::string> content;
        // The same text is offered under every text type, so a reader asking for any of them gets
        // it.
        for (const auto& t : kTextTypes) {
            content[t] = text;
        }
        own(std::move(content));
    }

    std::optional<ClipboardSnapshot> takeSnapshot() override {
        assertMayBlock("presse-papiers GNOME");
        auto session = ensureSession();
        if (!session) {
            return std::nullopt;
        }
        std::vector<std::string> types;
        {
            std::lock_guard lock(mutex_);
            if (owned_) {
                ClipboardSnapshot s;
                for (const auto& [type, data] : content_) {
                    // The type doubles as the target, so restoreSnapshot rebuilds the same map.
                    s.items.push_back({type, type, 8, data});
                }
                return s;
            }
            types = offered_;
        }
        ClipboardSnapshot snapshot;
        // One deadline and one byte budget cover all types. With a 32 MiB limit, a first type of
        // 10 MiB leaves 22 MiB for the rest, and a type that fails or exceeds what is left is
        // skipped.
        const auto deadline = Clock::now() + options_.snapshotTimeout;
        std::size_t total = 0;
        for (const auto& type : types) {
            auto data = read(*session, type, options_.snapshotLimit - total, deadline);
            if (!data) {
                continue;
            }
            total += data->size();
            snapshot.items.push_back({type, type, 8, std::move(*data)});
        }
        return snapshot;
    }

    void restoreSnapshot(const ClipboardSnapshot& snapshot) override {
        assertMayBlock("presse-papiers GNOME");
        std::map<std::string, std::string> content;
        for (const auto& item : snapshot.items) {
            // Items are keyed by target, so a later item with the same target replaces an earlier
            // one.
            content[item.target] = item.data;
        }
        own(std::move(content));
    }

  private:
    // The session, started and its clipboard enabled at the first use; none without a
    // compositor.
    std::shared_ptr<dbus::MutterSession> ensureSession() {
        // startMutex_ keeps two callers from starting two sessions. mutex_ is not held across the
        // start, because the owner callback run during it takes mutex_ itself.
        std::lock_guard start(startMutex_);
        {
            std::lock_guard lock(mutex_);
            if (session_ && session_->isOpen()) {
                return session_;
            }
        }
        std::shared_ptr<dbus::MutterSession> session;
        try {
            auto desktop = dbus::MutterDesktop::shared();
            std::weak_ptr<MutterClipboard> weak = weak_from_this();
            dbus::MutterSessionHandlers h;
            h.ownerChanged = [weak](std::vector<std::string> types, bool owned) {
                if (auto self = weak.lock()) {
                    self->ownerChanged(std::move(types), owned);
                }
            };
            h.transfer = [weak](std::string type, std::uint32_t serial) {
                if (auto self = weak.lock()) {
                    self->queueTransfer(std::move(type), serial);
                }
            };
            session = desktop->startSession(std::nullopt, std::move(h));
            session->enableClipboard();
            // The owner the compositor announced on enabling is handled before this returns.
            desktop->bus()->run([](sd_bus*) {});
        } catch (const std::exception&) {
            // Any failure to reach the compositor or start a session yields no session. Callers
            // then read nothing and drop writes.
            return nullptr;
        }
        std::lock_guard lock(mutex_);
        session_ = session;
        // A new session owns nothing yet, so reads go to whichever owner the compositor reported.
        owned_ = false;
        // The worker starts once per object and outlives session restarts, because it reads
        // session_ afresh for each transfer.
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { serveTransfers(); });
        }
        return session;
    }

    // The text types the owner offers; all of them when its types are not known.
    std::vector<std::string> textTypesOffered() {
        std::lock_guard lock(mutex_);
        if (offered_.empty()) {
            return kTextTypes;
        }
        std::vector<std::string> out;
        for (const auto& t : kTextTypes) {
            if (std::find(offered_.begin(), offered_.end(), t) != offered_.end()) {
                out.push_back(t);
            }
        }
        return out;
    }

    std::optional<std::string> read(dbus::MutterSession& session, const std::string& type,
                                    std::size_t limit, Clock::time_point deadline) {
        // The compositor forgets a finished read only once its own copy completes, a moment
        // after we saw the end: a read right after another is refused as parallel until then.
        auto pause = std::chrono::milliseconds(5);
        for (;;) {
            try {
                auto fd = session.selectionRead(type);
                return readAll(fd, limit, deadline);
            } catch (const dbus::DBusError& e) {
                // Only the parallel-read refusal is retried. The pause doubles from 5 ms up to 100
                // ms (5, 10, 20, 40, 80, 100, ...), and retrying stops once the next pause would
                // reach the deadline.
                if (e.errorName() != "org.freedesktop.DBus.Error.LimitsExceeded" ||
                    Clock::now() + pause >= deadline) {
                    return std::nullopt;
                }
            } catch (const std::exception&) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
    }

    void own(std::map<std::string, std::string> content) {
        auto session = ensureSession();
        if (!session) {
            return;
        }
        std::vector<std::string> types;
        for (const auto& [type, data] : content) {
            types.push_back(type);
        }
        {
            std::lock_guard lock(mutex_);
            content_ = std::move(content);
            // An empty map leaves owned_ false. Otherwise awaitingCopy_ stays set until one
            // transfer succeeds, and the destructor waits for that.
            owned_ = !types.empty();
            awaitingCopy_ = owned_;
        }
        try {
            // If announcing fails, content_ is kept but marked neither owned nor awaited, so reads
            // go back to the other owner.
            session->setSelection(types);
        } catch (const std::exception&) {
            std::lock_guard lock(mutex_);
            owned_ = false;
            awaitingCopy_ = false;
        }
        changed_.notify_all();
    }

    // Bus thread.
    void ownerChanged(std::vector<std::string> types, bool owned) {
        {
            std::lock_guard lock(mutex_);
            offered_ = std::move(types);
            // A change that keeps us as owner only refreshes the type list. Losing ownership also
            // ends the destructor's wait for a copy.
            if (!owned) {
                owned_ = false;
                awaitingCopy_ = false;
            }
        }
        changed_.notify_all();
    }

    // Bus thread: handed on, never served here.
    void queueTransfer(std::string type, std::uint32_t serial) {
        {
            std::lock_guard lock(mutex_);
            transfers_.push_back({std::move(type), serial});
        }
        changed_.notify_all();
    }

    void serveTransfers() {
        pthread_setname_np(pthread_self(), "ovane.clipboard");
        for (;;) {
            Transfer t;
            std::string data;
            bool have = false;
            std::shared_ptr<dbus::MutterSession> session;
            {
                std::unique_lock lock(mutex_);
                // The worker leaves only when stopping is set and the queue is empty, so requests
                // queued before shutdown are still taken off the queue.
                changed_.wait(lock, [&] { return stopping_ || !transfers_.empty(); });
                if (transfers_.empty()) {
                    return;
                }
                t = std::move(transfers_.front());
                transfers_.pop_front();
                // busy_ marks a transfer in flight, and the destructor waits for it to clear.
                busy_ = true;
                if (auto it = content_.find(t.type); it != content_.end()) {
                    data = it->second;
                    have = true;
                }
                session = session_;
            }
            bool ok = false;
            if (session) {
                try {
                    // A type missing from content_ gets no pipe but is still reported as failed
                    // through selectionWriteDone.
                    if (have) {
                        auto fd = session->selectionWrite(t.serial);
                        ok = writeAll(fd, data, Clock::now() + options_.readTimeout);
                    }
                    session->selectionWriteDone(t.serial, ok);
                } catch (const std::exception&) {
                    ok = false;
                }
            }
            {
                std::lock_guard lock(mutex_);
                busy_ = false;
                // Only a completed copy clears awaitingCopy_. After a failed one, the destructor
                // keeps waiting until handoffTimeout.
                if (ok) {
                    awaitingCopy_ = false;
                }
            }
            changed_.notify_all();
        }
    }

    struct Transfer {
        std::string type;
        std::uint32_t serial = 0;
    };

    const ClipboardOptions options_;
    std::mutex startMutex_;  // one session start at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<dbus::MutterSession> session_;
    std::vector<std::string> offered_;
    std::map<std::string, std::string> content_;
    bool owned_ = false;
    bool awaitingCopy_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::deque<Transfer> transfers_;
    std::thread worker_;
};

}  // namespace

// Must be created through make_shared, because ensureSession calls weak_from_this.
std::shared_ptr<ClipboardAccess> makeMutterClipboard(ClipboardOptions options) {
    return std::make_shared<MutterClipboard>(std::move(options));
}

}  // namespace vazodizovo
