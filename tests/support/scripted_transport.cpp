/*
 * Plays the network link for tunnel tests: send() records each message's bytes and either
 * completes at once or parks the completion for completeSends(), receive() keeps one handler that
 * deliver(), fail() or closeByServer() consumes, and cancels are logged. One mutex guards all
 * state, and changed_ is notified on every send, receive and release, so the wait helpers can
 * block a test until the tunnel's own threads catch up. ScriptedTransportFactory gives each
 * connect attempt a fresh transport and keeps it for inspection.
 */
#include "tests/support/scripted_transport.hpp"

#include <algorithm>
#include <utility>

namespace vazodizovo::testing {

void ScriptedTransport::setAutoComplete(bool on) {
    std::lock_guard lock(mutex_);
    autoComplete_ = on;
}

void ScriptedTransport::resume() {
    std::lock_guard lock(mutex_);
    ++resumes_;
}

void ScriptedTransport::holdSends() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

// Notified outside the lock; wakes every send() blocked while held, each of which then records its
// message.
void ScriptedTransport::releaseSends() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

bool ScriptedTransport::waitForHeldSend(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return blocked_ > 0; });
}

void ScriptedTransport::send(OutboundMessage message, SendCompletion completion) {
    bool complete;
    {
        std::unique_lock lock(mutex_);
        // The blocked_ count and the notify let waitForHeldSend() see that the caller is now
        // stuck; the wait gives up the mutex until releaseSends() clears held_.
        if (held_) {
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            --blocked_;
        }
        // Bytes are recorded before completion, so waitForSent() counts a message even while its
        // completion is still pending.
        sent_.push_back(std::move(message).takeBytes());
        complete = autoComplete_;
        if (!complete) {
            pending_.push_back(std::move(completion));
        }
    }
    changed_.notify_all();
    // The completion runs after the lock is dropped and with a null error, so it may send again
    // without blocking on mutex_.
    if (complete && completion) {
        completion(nullptr);
    }
}

void ScriptedTransport::receive(ReceiveHandler handler) {
    {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(handler);
    }
    changed_.notify_all();
}

void ScriptedTransport::cancel(bool abnormal) {
    std::lock_guard lock(mutex_);
    // A plain cancel logs code 0 and no reason; sentBefore snapshots how many messages had been
    // handed over, e.g. 3 after three send() calls.
    cancels_.push_back({abnormal, 0, std::nullopt, sent_.size()});
}

void ScriptedTransport::cancel(int applicationCode, std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    cancels_.push_back({false, applicationCode, std::move(reason), sent_.size()});
}

int ScriptedTransport::closeCode() const {
    std::lock_guard lock(mutex_);
    return closeCode_;
}

std::optional<std::string> ScriptedTransport::closeReason() const {
    std::lock_guard lock(mutex_);
    return closeReason_;
}

bool ScriptedTransport::deliver(TunnelInbound inbound) {
    ReceiveHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The handler is taken, not copied, so each armed receive gets at most one delivery; the
        // tunnel must call receive() again before the next deliver() succeeds.
        handler = std::exchange(receiver_, nullptr);
    }
    if (!handler) {
        return false;
    }
    handler(nullptr, std::move(inbound));
    return true;
}

bool ScriptedTransport::fail(ErrorPtr error) {
    ReceiveHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = std::exchange(receiver_, nullptr);
    }
    if (!handler) {
        return false;
    }
    handler(std::move(error), {});
    return true;
}

void ScriptedTransport::setReceivedClose(int code, std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    closeCode_ = code;
    closeReason_ = std::move(reason);
}

bool ScriptedTransport::closeByServer(int code, std::optional<std::string> reason) {
    // Code and reason are stored before the receive fails, so a handler reading closeCode() during
    // the failure sees them.
    setReceivedClose(code, std::move(reason));
    return fail(std::make_exception_ptr(NetworkError("connexion fermée par le serveur")));
}

bool ScriptedTransport::waitForReceive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return receiver_ != nullptr; });
}

bool ScriptedTransport::waitForSent(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
}

std::size_t ScriptedTransport::completeSends(ErrorPtr error, std::size_t max) {
    std::vector<SendCompletion> done;
    {
        std::lock_guard lock(mutex_);
        // Takes at most max of the oldest completions; e.g. with 5 pending and max 2, the first
        // two run and three stay pending.
        std::size_t n = std::min(max, pending_.size());
        done.assign(std::make_move_iterator(pending_.begin()),
                    std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(n)));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Run outside the lock with the same error each, so a completion may send again; null
    // completions count in the result but are not called.
    for (auto& c : done) {
        if (c) {
            c(error);
        }
    }
    return done.size();
}

int ScriptedTransport::resumeCount() const {
    std::lock_guard lock(mutex_);
    return resumes_;
}

bool ScriptedTransport::receiveArmed() const {
    std::lock_guard lock(mutex_);
    return receiver_ != nullptr;
}

std::vector<Bytes> ScriptedTransport::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<Frame> ScriptedTransport::sentFrames() const {
    std::vector<Frame> frames;
    for (const auto& m : sent()) {
        frames.push_back(Frame::decode(m));
    }
    return frames;
}

std::size_t ScriptedTransport::pendingSends() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::vector<ScriptedTransport::Cancel> ScriptedTransport::cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}

TransportFactory ScriptedTransportFactory::factory() {
    // The lambda captures this, so the factory object must outlive every tunnel that uses it.
    return [this](const std::string& url) -> std::shared_ptr<TunnelTransport> {
        auto t = std::make_shared<ScriptedTransport>(url);
        std::lock_guard lock(mutex_);
        // The flag is read when each transport is made; later setAutoComplete() calls on the
        // factory leave transports already made unchanged.
        t->setAutoComplete(autoComplete_);
        made_.push_back(t);
        return t;
    };
}

void ScriptedTransportFactory::setAutoComplete(bool on) {
    std::lock_guard lock(mutex_);
    autoComplete_ = on;
}

std::size_t ScriptedTransportFactory::count() const {
    std::lock_guard lock(mutex_);
    return made_.size();
}

std::shared_ptr<ScriptedTransport> ScriptedTransportFactory::at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < made_.size() ? made_[i] : nullptr;
}

std::shared_ptr<ScriptedTransport> ScriptedTransportFactory::latest() const {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back();
}

std::vector<std::string> ScriptedTransportFactory::urls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& t : made_) {
        out.push_back(t->url());
    }
    return out;
}

}  // namespace vazodizovo::testing
