#include "core/runtime/agent_runtime.hpp"

// The runtime's making and wiring: the tunnel, the statistics and the media pipeline joined up, the
// tunnel's callbacks handed to the runtime's thread, the HELLO of each attempt. What the session
// then does is in agent_runtime_session.cpp.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/crypto/keypair.hpp"
#include "core/identity/host_identity.hpp"
#include "core/runtime/agent_identity.hpp"
#include "core/runtime/reconnect_decision.hpp"
#include "core/runtime/session_ending.hpp"
#include "core/support/io_pool.hpp"
#include "core/tunnel/tunnel_error.hpp"

namespace vazodizovo {
namespace {

// The tunnel as the media pipeline sees it; nothing is sent once the tunnel is gone.
class TunnelMediaLink final : public MediaLink {
  public:
    explicit TunnelMediaLink(std::weak_ptr<VaviriTunnel> tunnel) : tunnel_(std::move(tunnel)) {}

    void sendSecure(MsgType type, std::uint8_t flags, ByteView plain) override {
        live()->sendSecure(type, flags, plain);
    }
    bool sendSecureDroppable(MsgType type, std::uint8_t flags, ByteView plain) override {
        return live()->sendSecureDroppable(type, flags, plain);
    }
    std::int64_t pendingSendBytes() const override {
        auto tunnel = tunnel_.lock();
        return tunnel ? tunnel->pendingSendBytes() : 0;
    }
    std::optional<SocketFigures> socketFigures() const override {
        auto tunnel = tunnel_.lock();
        return tunnel ? tunnel->socketFigures() : std::nullopt;
    }
    void close(ErrorPtr cause) override {
        if (auto tunnel = tunnel_.lock()) {
            tunnel->close(std::move(cause));
        }
    }

  private:
    std::shared_ptr<VaviriTunnel> live() const {
        auto tunnel = tunnel_.lock();
        if (!tunnel) {
            throw TunnelError::notEstablished();
        }
        return tunnel;
    }
    std::weak_ptr<VaviriTunnel> tunnel_;
};

class ReporterMediaStats final : public MediaStats {
  public:
    explicit ReporterMediaStats(std::shared_ptr<StatsReporter> reporter)
        : reporter_(std::move(reporter)) {}
    void start() override { reporter_->start(); }
    void stop() override { reporter_->stop(); }
    void recordFrame(std::int64_t bytes) override { reporter_->recordFrame(bytes); }
    void recordDropped(std::int64_t count) override { reporter_->recordDropped(count); }

  private:
    std::shared_ptr<StatsReporter> reporter_;
};

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

DisplayInfo pickDisplay(const std::vector<DisplayInfo>& displays, int id) {
    auto found = std::find_if(displays.begin(), displays.end(),
                              [id](const DisplayInfo& d) { return d.id == id; });
    return found != displays.end() ? *found : displays.front();
}

// Operator messages that act on the person's machine: refused until sharing is allowed.
bool isGated(MsgType type) {
    switch (type) {
        case MsgType::pointer:
        case MsgType::key:
        case MsgType::clipboard:
        case MsgType::setDisplay:
        case MsgType::setQuality:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::shared_ptr<AgentRuntime> AgentRuntime::create(Options options) {
    if (options.displays.empty()) {
        throw std::invalid_argument("AgentRuntime: aucun écran");
    }
    if (!options.transport || !options.makeEncoder || !options.makeInjector || !options.clipboard ||
        !options.makeCapture || !options.runAsync) {
        throw std::invalid_argument("AgentRuntime: élément manquant");
    }
    auto self = std::make_shared<AgentRuntime>(Token{}, options);
    std::weak_ptr<AgentRuntime> weak = self;

    // The tunnel, with its retry scheduler: only enrolled hosts reconnect by themselves.
    std::shared_ptr<RetryScheduler> scheduler;
    Backoff backoff;
    switch (options.reconnection.kind) {
        case Reconnection::Kind::custom:
            scheduler = options.reconnection.scheduler;
            backoff = options.reconnection.backoff;
            break;
        case Reconnection::Kind::automatic:
            if (self->enrolled()) {
                scheduler = std::make_shared<SystemRetryScheduler>();
            }
            break;
        case Reconnection::Kind::never:
            break;
    }
    auto keepAlive =
        options.keepAliveClock ? options.keepAliveClock : std::make_shared<SystemKeepAliveClock>();
    self->tunnel_ = std::make_shared<VaviriTunnel>(
        options.url,
        [weak]() -> VaviriTunnel::HelloAndKeypair {
            auto runtime = weak.lock();
            if (!runtime) {
                throw TunnelError::notEstablished();
            }
            return runtime->makeHello();
        },
        std::nullopt, keepAliveInterval, options.transport, keepAlive, self->tunnelCallbacks(),
        RetryPlan{scheduler, backoff,
                  [](const ErrorPtr& cause) { return ReconnectDecision::intent(cause); }});
    std::weak_ptr<VaviriTunnel> weakTunnel = self->tunnel_;

    // Statistics once a second, sent as STATS; a failed send is of no consequence. The queue
    // is everything still on this machine: the tunnel's and what the socket holds unsent.
    self->stats_ = StatsReporter::create(
        options.wallClock ? options.wallClock : wallSeconds, [weakTunnel]() -> std::int64_t {
            auto tunnel = weakTunnel.lock();
            if (!tunnel) {
                return 0;
            }
            auto figures = tunnel->socketFigures();
            return tunnel->pendingSendBytes() + (figures ? figures->unsentBytes : 0);
        });
    self->stats_->setOnSample([weakTunnel](const StatsPayload& sample) {
        if (auto tunnel = weakTunnel.lock()) {
            try {
                tunnel->sendSecureJSON(MsgType::stats, sample);
            } catch (...) {
            }
        }
    });

    MediaPipeline::Config config{options.displays, options.initialDisplay, options.maxWidth,
                                 options.maxFPS, options.maxBitrate};
    MediaPipeline::Parts parts;
    parts.makeEncoder = options.makeEncoder;
    parts.makeCapture = options.makeCapture;
    parts.link = std::make_shared<TunnelMediaLink>(weakTunnel);
    parts.stats = std::make_shared<ReporterMediaStats>(self->stats_);
    parts.present = [weak](const SessionEvent& event) {
        if (auto runtime = weak.lock()) {
            runtime->present(event);
        }
    };
    parts.setGeometry = [injector = std::weak_ptr<InputInjector>(self->injector_)](
                            const PointerGeometry& geometry) {
        if (auto live = injector.lock()) {
            live->setGeometry(geometry);
        }
    };
    parts.runAsync = options.runAsync;
    self->media_ = MediaPipeline::create(std::move(config), std::move(parts));

    return self;
}

AgentRuntime::AgentRuntime(Token, Options& options)
    : displays_(options.displays),
      maxWidth_(options.maxWidth),
      present_(std::move(options.present)),
      identity_(options.identity),
      enrolmentCode_(options.enrolmentCode),
      clipboard_(options.clipboard),
      uptime_(options.uptime ? options.uptime : steadySeconds),
      runAsync_(options.runAsync) {
    auto display = pickDisplay(displays_, options.initialDisplay);
    injector_ = options.makeInjector(
        PointerGeometry{display.pointWidth, display.pointHeight, display.originX, display.originY});
    if (!injector_) {
        throw std::invalid_argument("AgentRuntime: aucun injecteur");
    }
    if (identity_) {
        auto state = identity_->state();
        if (state.isEnrolled()) {
            record_ = std::make_shared<const EnrolmentRecord>(*state.record());
        }
    }
}

AgentRuntime::~AgentRuntime() = default;

VaviriTunnel::Callbacks AgentRuntime::tunnelCallbacks() {
    std::weak_ptr<AgentRuntime> weak = weak_from_this();
    auto post = [weak](auto work) {
        if (auto self = weak.lock()) {
            self->later(std::move(work));
        }
    };
    VaviriTunnel::Callbacks c;
    c.onSession = [post](const SessionPayload& session) {
        post([session](AgentRuntime& self) { self.onSession(session); });
    };
    c.onPeer = [post](const PeerPayload& peer, const std::string& phrase) {
        post([peer, phrase](AgentRuntime& self) { self.onPeer(peer, phrase); });
    };
    c.onConsentGranted = [post] { post([](AgentRuntime& self) { self.onConsentGranted(); }); };
    c.onSecureFrame = [weak, post](MsgType type, std::uint8_t, const Bytes& plain) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // The gate reads consent as it stands when the message arrives.
        if (isGated(type) && !allowsSharing(self->tunnel_->consent())) {
            post([type](AgentRuntime& runtime) {
                runtime.present(events::FrameIgnoredBeforeConsent{type});
            });
            return;
        }
        post([type, plain](AgentRuntime& runtime) { runtime.onSecureFrame(type, plain); });
    };
    c.onRTT = [weak](double milliseconds) {
        if (auto self = weak.lock()) {
            self->stats_->recordRTT(milliseconds);
        }
    };
    c.onDisconnected = [weak, post](ErrorPtr error, double retryIn) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        int attempt = self->tunnel_->snapshot().retryAttempt;
        post([error, retryIn, attempt](AgentRuntime& runtime) {
            runtime.onDisconnected(error, retryIn);
            if (!runtime.endingChosen()) {  // stopping: no reconnection to announce
                runtime.present(events::LinkLost{sessionCause(error), retryIn, attempt});
            }
        });
    };
    c.onReconnected = [post] {
        post([](AgentRuntime& self) { self.present(events::LinkRestored{}); });
    };
    c.onClose = [post](ErrorPtr error) {
        post([error](AgentRuntime& self) { self.onClose(error); });
    };
    return c;
}

VaviriTunnel::HelloAndKeypair AgentRuntime::makeHello() {
    Keypair keypair;
    std::vector<DisplayDescriptor> descriptors;
    descriptors.reserve(displays_.size());
    for (const auto& d : displays_) {
        descriptors.push_back(
            DisplayDescriptor{d.id, d.pixelWidth, d.pixelHeight, d.scale, d.name});
    }
    HelloPayload::Mode mode = HelloPayload::Anonymous{};
    if (enrolmentCode_) {
        mode = HelloPayload::Enrolling{*enrolmentCode_};
    } else if (identity_) {
        auto state = identity_->state();
        {
            std::lock_guard lock(mutex_);
            record_ = state.isEnrolled() ? std::make_shared<const EnrolmentRecord>(*state.record())
                                         : nullptr;
        }
        if (state.isEnrolled()) {
            // A fresh nonce and the current time, over this connection's own key.
            const auto& key = keypair.publicBytes();
            mode = HelloPayload::Enrolled{identity_->attest(ByteView(key.data(), key.size()))};
        }
    }
    auto hello = HelloPayload::make(mode, keypair.publicKeyBase64URL(), std::move(descriptors));
    hello.agentVersion = std::string(AgentIdentity::version);
    return {std::move(hello), std::move(keypair)};
}

void AgentRuntime::start() {
    tunnel_->start();
}

void AgentRuntime::waitUntilClosed() {
    if (IoPool::shared().runningInPool()) {
        throw std::logic_error("AgentRuntime::waitUntilClosed sur un fil du pool");
    }
    done_.acquire();
    done_.release();  // every later wait returns at once
}

bool AgentRuntime::waitUntilClosed(std::chrono::milliseconds timeout) {
    if (IoPool::shared().runningInPool()) {
        throw std::logic_error("AgentRuntime::waitUntilClosed sur un fil du pool");
    }
    if (!done_.try_acquire_for(timeout)) {
        return false;
    }
    done_.release();
    return true;
}

void AgentRuntime::setOnConsentRequested(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    onConsentRequested_ = std::move(handler);
}

int AgentRuntime::exitCode() const {
    std::lock_guard lock(mutex_);
    return exitCode_;
}

ErrorPtr AgentRuntime::closeCause() const {
    std::lock_guard lock(mutex_);
    return closeCause_;
}

bool AgentRuntime::enrolled() const {
    std::lock_guard lock(mutex_);
    return record_ != nullptr;
}

std::optional<EnrolmentRecord> AgentRuntime::enrolmentRecord() const {
    std::lock_guard lock(mutex_);
    if (!record_) {
        return std::nullopt;
    }
    return *record_;
}

double AgentRuntime::uptime() const {
    return uptime_();
}

void AgentRuntime::present(const SessionEvent& event) const {
    if (present_) {
        present_(event);
    }
}

}  // namespace vazodizovo
