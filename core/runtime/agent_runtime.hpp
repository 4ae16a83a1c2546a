#pragma once
// One run of the agent, from the first connection to the relay until the session is over: the
// tunnel, the media pipeline, the input injector, the clipboard guard and the statistics, turned
// into SessionEvent values for the application. It never decides what an event means to the
// person; it only reports.
//
// Tunnel callbacks are handed over to the background thread of the runtime (see
// background_tasks.hpp) in the order they arrive, so that what may block (restoring the
// clipboard, stopping a capture, creating an encoder) never runs on a serial queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "core/input/clipboard_guard.hpp"
#include "core/input/input_injector.hpp"
#include "core/media/capture.hpp"
#include "core/media/display_info.hpp"
#include "core/media/h264_encoder.hpp"
#include "core/runtime/background_tasks.hpp"
#include "core/runtime/media_pipeline.hpp"
#include "core/runtime/session_event.hpp"
#include "core/runtime/stats_reporter.hpp"
#include "core/runtime/warning_throttle.hpp"
#include "core/tunnel/keep_alive_clock.hpp"
#include "core/tunnel/reconnection.hpp"
#include "core/tunnel/retry_scheduler.hpp"
#include "core/tunnel/vaviri_tunnel.hpp"

namespace vazodizovo {

class HostIdentity;
class SessionEnding;
struct EnrolmentRecord;

class AgentRuntime : public std::enable_shared_from_this<AgentRuntime> {
  public:
    // How a dropped link is handled.
    struct Reconnection {
        enum class Kind { custom, automatic, never };
        Kind kind = Kind::automatic;
        std::shared_ptr<RetryScheduler> scheduler;  // custom only
        Backoff backoff;                            // custom only

        // A system scheduler, for enrolled hosts only; anonymous sessions never reconnect.
        static Reconnection automatic() { return {}; }
        static Reconnection never() { return {Kind::never, nullptr, {}}; }
        static Reconnection custom(std::shared_ptr<RetryScheduler> scheduler, Backoff backoff) {
            return {Kind::custom, std::move(scheduler), std::move(backoff)};
        }
    };

    using Present = std::function<void(const SessionEvent&)>;
    using MakeInjector = std::function<std::shared_ptr<InputInjector>(const PointerGeometry&)>;

    static constexpr double keepAliveInterval = 15.0;
    static constexpr double accessibilityWarningInterval = 30.0;
    static constexpr double secureInputWarningInterval = 10.0;

    struct Options {
        std::string url;
        std::vector<DisplayInfo> displays;  // not empty
        int initialDisplay = 0;
        int maxWidth = 1920;
        int maxFPS = 30;
        std::int64_t maxBitrate = 4000000;
        std::shared_ptr<HostIdentity> identity;
        std::optional<std::string> enrolmentCode;
        Reconnection reconnection = Reconnection::automatic();
        Present present;
        TransportFactory transport;
        H264EncoderFactory makeEncoder;
        MakeInjector makeInjector;
        std::shared_ptr<ClipboardGuard> clipboard;
        ScreenCaptureFactory makeCapture;

        // Left empty: the system's.
        std::shared_ptr<KeepAliveClock> keepAliveClock;
        std::function<double()> uptime;     // seconds, for the warning throttles
        std::function<double()> wallClock;  // seconds, for the statistics
        // Where the runtime's own work runs (ordered; may block).
        BackgroundRunner runAsync = runInBackground;
    };

    // Throws std::invalid_argument for an empty display list or a missing part.
    static std::shared_ptr<AgentRuntime> create(Options options);
    ~AgentRuntime();
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    // The tunnel's first connection attempt; its error (the HELLO builder's) is thrown.
    void start();
    // Blocks until the session has closed. Never on a pool thread (std::logic_error).
    void waitUntilClosed();
    // The same with a limit; false when it passed.
    bool waitUntilClosed(std::chrono::milliseconds timeout);

    // The person's answers to the consent request.
    void confirmFingerprint();
    // Before consent: the words were refused (4403). Once sharing was granted or forced, it is
    // the stop button: the session closes as stopped from this machine (4002).
    void refuseFingerprint();
    void consentTimedOut();
    // Ends the session from this machine (quit, termination signal).
    void terminateForSignal();

    // Receives the four words when a normal operator joins.
    void setOnConsentRequested(std::function<void(const std::string&)> handler);

    int exitCode() const;
    ErrorPtr closeCause() const;
    const std::shared_ptr<HostIdentity>& identity() const noexcept { return identity_; }
    const std::shared_ptr<VaviriTunnel>& tunnel() const noexcept { return tunnel_; }
    const std::shared_ptr<StatsReporter>& stats() const noexcept { return stats_; }
    const std::shared_ptr<MediaPipeline>& media() const noexcept { return media_; }
    const std::shared_ptr<InputInjector>& injector() const noexcept { return injector_; }
    // Whether the host counted as enrolled when last looked at (construction, each HELLO).
    bool enrolled() const;

  private:
    struct Token {};

  public:
    AgentRuntime(Token, Options& options);

  private:
    VaviriTunnel::HelloAndKeypair makeHello();
    VaviriTunnel::Callbacks tunnelCallbacks();
    // Runs `work` on the runtime's thread if the runtime still lives.
    template <class F>
    void later(F work) {
        runAsync_([weak = weak_from_this(), work = std::move(work)]() mutable {
            if (auto self = weak.lock()) {
                work(*self);
            }
        });
    }

    void onSession(const SessionPayload& session);
    void onPeer(const PeerPayload& peer, const std::string& phrase);
    void onConsentGranted();
    void onSecureFrame(MsgType type, const Bytes& plain);
    void dispatch(MsgType type, const Bytes& plain);
    void sortError(MsgType type, ErrorPtr error);
    void onDisconnected(ErrorPtr error, double retryIn);
    void onClose(ErrorPtr error);
    void restoreMachine();
    // The ending this machine chose (stop after consent, signal); the first choice stays.
    std::shared_ptr<const SessionEnding> chooseEnding(SessionEnding ending);
    bool endingChosen() const;
    // True once: sessionEnded is presented a single time, whoever ends the session first.
    bool claimEnding();
    // Closes with the ending's wire reason; onClose then reports the ending itself.
    void closeTunnel(const SessionEnding& ending);
    std::optional<EnrolmentRecord> enrolmentRecord() const;
    double uptime() const;
    void present(const SessionEvent& event) const;

    const std::vector<DisplayInfo> displays_;
    const int maxWidth_;
    const Present present_;
    const std::shared_ptr<HostIdentity> identity_;
    const std::optional<std::string> enrolmentCode_;
    const std::shared_ptr<ClipboardGuard> clipboard_;
    const std::function<double()> uptime_;
    const BackgroundRunner runAsync_;

    std::shared_ptr<InputInjector> injector_;
    std::shared_ptr<VaviriTunnel> tunnel_;
    std::shared_ptr<StatsReporter> stats_;
    std::shared_ptr<MediaPipeline> media_;

    mutable std::mutex mutex_;
    WarningThrottle accessibilityWarning_{accessibilityWarningInterval};
    WarningThrottle secureInputWarning_{secureInputWarningInterval};
    std::function<void(const std::string&)> onConsentRequested_;
    // This runtime switched the injector's sharing on (consent) and has not switched it off.
    bool sharing_ = false;
    int exitCode_ = 0;
    ErrorPtr closeCause_;
    bool closed_ = false;
    std::shared_ptr<const SessionEnding> chosenEnding_;
    bool endingPresented_ = false;
    // The identity's enrolment, as last read (reading it may block: not on every event).
    std::shared_ptr<const EnrolmentRecord> record_;

    std::counting_semaphore<> done_{0};
};

}  // namespace vazodizovo
