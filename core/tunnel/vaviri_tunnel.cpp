/*
 * Builds the tunnel, runs its state machine from idle through connecting to closed, and handles
 * consent, closing and reconnection. All mutable state sits behind lock_, while calls out of the
 * tunnel (the HELLO factory, the transport factory, transport cancels, the retry policy) happen
 * outside it. start() leads to connect(false). A link failure either closes the tunnel or moves it
 * back to connecting and schedules reconnect(), which calls connect(true). close() ends it for
 * good from any state. Owner notifications go through deliver(), so they run later on the callback
 * queue, in the order queued.
 */
#include "core/tunnel/vaviri_tunnel.hpp"

#include <cmath>
#include <stdexcept>

#include "core/crypto/fingerprint_words.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {

// The switch covers every enumerator. The trailing return only catches a value cast in from
// outside the enumerators.
std::string_view rawValue(VaviriTunnel::State state) noexcept {
    switch (state) {
        case VaviriTunnel::State::idle:
            return "idle";
        case VaviriTunnel::State::connecting:
            return "connecting";
        case VaviriTunnel::State::awaitingSession:
            return "awaitingSession";
        case VaviriTunnel::State::awaitingPeer:
            return "awaitingPeer";
        case VaviriTunnel::State::established:
            return "established";
        case VaviriTunnel::State::closed:
            return "closed";
    }
    return "closed";
}

std::string_view rawValue(VaviriTunnel::Consent consent) noexcept {
    switch (consent) {
        case VaviriTunnel::Consent::pending:
            return "pending";
        case VaviriTunnel::Consent::granted:
            return "granted";
        case VaviriTunnel::Consent::refused:
            return "refused";
        case VaviriTunnel::Consent::forced:
            return "forced";
    }
    return "pending";
}

// For example, 30 gives 15, 5 gives 5, and 0, -3 or NaN give 15; NaN fails every comparison, so
// `!(requested > 0)` catches it.
double clampedKeepAliveInterval(double requested) noexcept {
    if (!(requested > 0)) {  // zero, negative, NaN
        return VaviriTunnel::maxKeepAliveInterval;
    }
    return std::min(requested, VaviriTunnel::maxKeepAliveInterval);
}

namespace {

// The Shared block is owned by the returned function, so every copy of that function shares one
// `first` flag. The hello and keypair are set before the function exists and never change
// afterwards, so reading them outside the mutex is fine.
VaviriTunnel::MakeHello fixedHello(HelloPayload hello, Keypair keypair) {
    struct Shared {
        std::mutex lock;
        bool first = true;
        HelloPayload hello;
        Keypair keypair;
    };
    auto shared = std::make_shared<Shared>();
    shared->hello = std::move(hello);
    shared->keypair = std::move(keypair);
    return [shared]() -> VaviriTunnel::HelloAndKeypair {
        {
            std::lock_guard lock(shared->lock);
            // Only the call that flips `first` from true gets the original pair; concurrent first
            // calls are serialised by the mutex.
            if (std::exchange(shared->first, false)) {
                return {shared->hello, shared->keypair};
            }
        }
        // Later attempts pair a default-constructed Keypair with a copy of the HELLO whose pubkey
        // is replaced by that pair's key.
        Keypair fresh;
        HelloPayload copy = shared->hello;
        copy.pubkey = fresh.publicKeyBase64URL();
        return {std::move(copy), std::move(fresh)};
    };
}

}  // namespace

// The seed only pre-fills hello_ and keypair_ for the snapshot. connect() overwrites both with
// makeHello_'s result on each attempt.
VaviriTunnel::VaviriTunnel(std::string url, MakeHello makeHello,
                           std::optional<HelloAndKeypair> seed, double keepAliveInterval,
                           TransportFactory transport,
                           std::shared_ptr<KeepAliveClock> keepAliveClock, Callbacks callbacks,
                           RetryPlan retry)
    : url_(std::move(url)),
      makeHello_(std::move(makeHello)),
      keepAliveInterval_(clampedKeepAliveInterval(keepAliveInterval)),
      makeTransport_(std::move(transport)),
      keepAliveClock_(keepAliveClock ? std::move(keepAliveClock)
                                     : std::make_shared<SystemKeepAliveClock>()),
      callbacks_(std::move(callbacks)),
      retry_(std::move(retry)),
      sendQueue_(sendQueueLabel),
      keepAliveQueue_(keepAliveQueueLabel),
      callbackQueue_(callbackQueueLabel) {
    // linkFailure calls retry_.policy whenever a scheduler is set, so an empty policy is rejected
    // here instead of failing at the first dropped link.
    if (retry_.scheduler && !retry_.policy) {
        throw std::invalid_argument("VaviriTunnel: reconnexion sans règle de reprise");
    }
    if (seed) {
        hello_ = std::move(seed->hello);
        keypair_ = std::move(seed->keypair);
    }
}

// hello and keypair are copied, not moved, because they feed both the generator and the seed. With
// the fixed generator, the first attempt uses the same pair the seed shows.
VaviriTunnel::VaviriTunnel(std::string url, HelloPayload hello, Keypair keypair,
                           double keepAliveInterval, TransportFactory transport,
                           std::shared_ptr<KeepAliveClock> keepAliveClock, Callbacks callbacks,
                           RetryPlan retry)
    : VaviriTunnel(std::move(url), fixedHello(hello, keypair), HelloAndKeypair{hello, keypair},
                   keepAliveInterval, std::move(transport), std::move(keepAliveClock),
                   std::move(callbacks), std::move(retry)) {}

// No onClose is delivered here. Nothing queued can reach this object any more, since deliver()
// locks a weak pointer.
VaviriTunnel::~VaviriTunnel() {
    // Dropped without close(): stop the timers and do not leave the connection open.
    keepAliveClock_->cancel();
    if (retry_.scheduler) {
        retry_.scheduler->cancel();
    }
    if (transport_) {
        transport_->cancel(false);
    }
}

// A call queued just before the tunnel dies is silently dropped when the queue reaches it.
void VaviriTunnel::deliver(std::function<void(const Callbacks&)> call) {
    callbackQueue_.post([weak = weak_from_this(), call = std::move(call)] {
        // The callbacks never change: read without the lock.
        if (auto self = weak.lock()) {
            call(self->callbacks_);
        }
    });
}

// Properties -----------------------------------------------------------------------------------

VaviriTunnel::Snapshot VaviriTunnel::snapshot() const {
    // Plain fields are copied under the lock, and the fingerprint phrase is computed afterwards
    // from the shared keys. backpressured uses a strict comparison: exactly 1048576 pending bytes
    // does not count. Ping echoes come out in ascending order because pendingPings_ is a std::map.
    Snapshot s;
    {
        std::lock_guard lock(lock_);
        s.state = state_;
        s.consent = consent_;
        s.hello = hello_;
        s.sessionInfo = sessionInfo_;
        s.keys = keys_;
        s.retryAttempt = attempt_;
        s.generation = generation_;
        s.pendingSendBytes = pendingSendBytes_;
        s.droppedByBackpressure = droppedByBackpressure_;
        s.backpressured = pendingSendBytes_ > backpressureLimitBytes;
        s.nextEcho = nextEcho_;
        for (const auto& [echo, sent] : pendingPings_) {
            s.pendingPingEchoes.push_back(echo);
        }
    }
    if (s.keys) {
        s.fingerprint = FingerprintWords::text(s.keys->fingerprintBytes());
    }
    return s;
}
VaviriTunnel::State VaviriTunnel::state() const {
    std::lock_guard lock(lock_);
    return state_;
}
VaviriTunnel::Consent VaviriTunnel::consent() const {
    std::lock_guard lock(lock_);
    return consent_;
}
std::int64_t VaviriTunnel::pendingSendBytes() const {
    std::lock_guard lock(lock_);
    return pendingSendBytes_;
}
// The transport is copied under the lock and queried outside it; the copy keeps it alive even if
// close() clears transport_ meanwhile.
std::optional<SocketFigures> VaviriTunnel::socketFigures() const {
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        transport = transport_;
    }
    return transport ? transport->socketFigures() : std::nullopt;
}
void VaviriTunnel::setWallClock(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(lock_);
    wallClock_ = std::move(clock);
}
std::chrono::system_clock::time_point VaviriTunnel::now() const {
    // Called under lock_: the clock is a plain function, not a call out of the tunnel.
    return wallClock_ ? wallClock_() : std::chrono::system_clock::now();
}

// Connecting -----------------------------------------------------------------------------------

void VaviriTunnel::start() {
    {
        std::lock_guard lock(lock_);
        // Only the first start() moves the state. Exceptions from connect(false), from the HELLO
        // factory or JSON encoding, reach the caller.
        if (state_ != State::idle) {
            return;
        }
        state_ = State::connecting;
    }
    connect(false);
}

void VaviriTunnel::connect(bool reconnection) {
    // Called outside the lock because it is owner code and may throw.
    auto [hello, keypair] = makeHello_();
    // Encoded before anything changes, so that a HELLO that cannot be written leaves no
    // half-made connection behind.
    Bytes helloJSON = ProtoJSON::encode(hello);
    {
        std::lock_guard lock(lock_);
        // Besides close(), this check covers a reconnect() whose state was closed between its own
        // check and this point.
        if (state_ != State::connecting) {
            return;  // closed while the HELLO was being built
        }
        // Counts attempts that got past the check. The key, session and consent reset here makes
        // sealed sends fail with notEstablished until a new PEER arrives.
        ++generation_;
        hello_ = std::move(hello);
        keypair_ = std::move(keypair);
        keys_.reset();
        sessionInfo_.reset();
        consent_ = Consent::pending;
        state_ = State::awaitingSession;
        // Set with the state, so that a SESSION arriving at once still counts as the
        // reconnection's.
        reconnectPending_ = reconnection;
    }
    // The factory also runs outside the lock. A close() during it leaves the state closed, and the
    // new transport is then discarded without being resumed.
    auto transport = makeTransport_(url_);
    {
        std::lock_guard lock(lock_);
        if (state_ == State::closed) {
            transport.reset();
        } else {
            transport_ = transport;
        }
    }
    if (!transport) {
        return;
    }
    // transport_ is already set, so the HELLO queued by sendFrame is bound to this transport. It
    // is sent non-droppable, so back-pressure cannot refuse it.
    transport->resume();
    sendFrame(Frame(MsgType::hello, 0, std::move(helloJSON)), false);
    armReceive(transport);
    // The tick holds the tunnel weakly, so a pending tick never keeps it alive.
    keepAliveClock_->schedule(keepAliveInterval_, keepAliveQueue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->sendPing();
        }
    });
}

void VaviriTunnel::reconnect() {
    {
        std::lock_guard lock(lock_);
        // The state stays connecting from linkFailure until here; a close() in between makes this
        // return.
        if (state_ != State::connecting) {
            return;
        }
    }
    // Any throw from connect(true) ends the tunnel for good. The error becomes onClose's cause,
    // and no further retry is scheduled.
    try {
        connect(true);
    } catch (...) {
        auto error = std::current_exception();
        {
            std::lock_guard lock(lock_);
            state_ = State::closed;
        }
        keepAliveClock_->cancel();
        deliver([error](const Callbacks& c) {
            if (c.onClose) {
                c.onClose(error);
            }
        });
    }
}

// Consent --------------------------------------------------------------------------------------

void VaviriTunnel::grant(Consent to) {
    {
        std::lock_guard lock(lock_);
        // Consent changes only from pending, so onConsentGranted fires at most once. A forced
        // grant after a normal one keeps granted.
        if (consent_ != Consent::pending) {
            return;
        }
        consent_ = to;
    }
    deliver([](const Callbacks& c) {
        if (c.onConsentGranted) {
            c.onConsentGranted();
        }
    });
}

void VaviriTunnel::grantConsent() {
    grant(Consent::granted);
}
void VaviriTunnel::grantForcedConsent() {
    grant(Consent::forced);
}

void VaviriTunnel::refuseConsent() {
    {
        std::lock_guard lock(lock_);
        // Refusal overrides any earlier grant. Only a repeated refusal skips the close, and
        // close() itself ignores an already closed tunnel.
        if (std::exchange(consent_, Consent::refused) == Consent::refused) {
            return;
        }
    }
    close(CloseReason::fingerprintRejected);
}

// Ending ---------------------------------------------------------------------------------------

void VaviriTunnel::close(std::optional<CloseReason> reason, ErrorPtr cause) {
    // Timers are cancelled before the state check, so a repeated close still cancels them.
    keepAliveClock_->cancel();
    if (retry_.scheduler) {
        retry_.scheduler->cancel();
    }
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        // The exchange makes closing idempotent: only the first caller cancels the transport and
        // delivers onClose.
        if (std::exchange(state_, State::closed) == State::closed) {
            return;
        }
        // Clearing transport_ makes queued send jobs for this transport see a mismatch, drop their
        // bytes from pendingSendBytes_ and not write.
        transport = std::exchange(transport_, nullptr);
    }
    if (transport) {
        if (reason) {
            transport->cancel(closeCode(*reason), std::string(rawValue(*reason)));
        } else {
            transport->cancel(false);
        }
    }
    // An explicit cause always wins; a bare close() delivers a null cause.
    if (!cause && reason) {
        cause = std::make_exception_ptr(LocalClose(*reason));
    }
    deliver([cause](const Callbacks& c) {
        if (c.onClose) {
            c.onClose(cause);
        }
    });
}

void VaviriTunnel::closeAfterPendingWrites(std::optional<CloseReason> reason, ErrorPtr cause) {
    // Held strongly: an owner may let go of the tunnel as soon as this returns, and the frames
    // queued before must still go out, followed by this close rather than a bare going-away.
    sendQueue_.post([self = shared_from_this(), reason, cause] { self->close(reason, cause); });
}

void VaviriTunnel::linkFailure(ErrorPtr cause) {
    keepAliveClock_->cancel();
    // The policy is owner code and is consulted before taking the lock.
    bool mayRetry = retry_.scheduler && retry_.policy(cause) == CloseIntent::interrupted;
    bool retrying = false;
    int attempt = 0;
    std::shared_ptr<TunnelTransport> transport;
    {
        std::lock_guard lock(lock_);
        // A failure reported again for the same link, or after close, is ignored. A retry already
        // scheduled leaves the state connecting.
        if (state_ == State::connecting || state_ == State::closed) {
            return;
        }
        if (mayRetry) {
            retrying = true;
            // The attempt number feeds the backoff: the first retry since attempt_ was last zero
            // uses 1, the next 2, and so on.
            attempt = ++attempt_;
            state_ = State::connecting;
            keys_.reset();
            sessionInfo_.reset();
            consent_ = Consent::pending;
        } else {
            state_ = State::closed;
        }
        transport = std::exchange(transport_, nullptr);
    }
    if (transport) {
        // With a cause the socket is dropped abnormally, so the peer sees 1006. A null cause sends
        // going-away (1001).
        transport->cancel(cause != nullptr);
    }
    if (!retrying) {
        deliver([cause](const Callbacks& c) {
            if (c.onClose) {
                c.onClose(cause);
            }
        });
        return;
    }
    double delay = retry_.backoff.delay(attempt);
    deliver([cause, delay](const Callbacks& c) {
        if (c.onDisconnected) {
            c.onDisconnected(cause, delay);
        }
    });
    // start() is a no-op while the state is connecting, so only this scheduled reconnect() or a
    // close() moves the tunnel on.
    retry_.scheduler->schedule(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->reconnect();
        }
    });
}

}  // namespace vazodizovo
