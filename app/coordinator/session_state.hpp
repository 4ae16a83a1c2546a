#pragma once
// Everything the window shows, as one value changed only by apply(): the runtime's events and
// the application's own facts go in, the next screen's state comes out. No toolkit here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/identity/enrolment_record.hpp"
#include "core/runtime/permissions.hpp"
#include "core/runtime/session_event.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

enum class SessionPhase {
    welcome,
    starting,
    waitingForOperator,
    comparingFingerprint,
    sharing,
    reconnecting,
    stopping,
    ended,
};

// The case name: "welcome", "waitingForOperator", ...
std::string_view rawValue(SessionPhase phase) noexcept;

struct SessionEnded {
    std::string message;
    std::string technicalDetail;
    bool failed = false;
    int releasedKeys = 0;
    bool clipboardRestored = false;
    bool answeredTooLate = false;
    bool operator==(const SessionEnded&) const = default;
};

struct LinkLoss {
    std::string message;
    double retryIn = 0;  // seconds
    int attempt = 0;
    bool operator==(const LinkLoss&) const = default;
};

struct ForcedSession {
    std::string operatorName;
    std::optional<std::string> reason;
    bool operator==(const ForcedSession&) const = default;
};

struct RefusedForcedSession {
    std::string operatorName;
    std::optional<std::string> reason;
    bool enrolled = false;
    bool operator==(const RefusedForcedSession&) const = default;
};

struct ClipboardRejection {
    std::int64_t bytes = 0;
    std::int64_t limit = 0;
    std::string clientMessage() const;
    bool operator==(const ClipboardRejection&) const = default;
};

struct PermissionsSnapshot {
    bool screenRecording = false;
    bool accessibility = false;
    static PermissionsSnapshot from(const Permissions::Status& status) {
        return {status.screenRecording, status.accessibility};
    }
    bool operator==(const PermissionsSnapshot&) const = default;
};

namespace inputs {
struct Runtime {
    SessionEvent event;
};
struct ConsentRequested {
    std::string fingerprint;
};
struct StartFailed {
    ErrorPtr error;
};
struct Probed {
    PermissionsSnapshot permissions;
    bool captureAnswers = false;
    bool secureInput = false;
};
struct SessionRequested {};
struct StopRequested {};
// A support line of the application's own (the keychain's state, an enrolment's warning).
struct Noted {
    std::string line;
};
}  // namespace inputs

using SessionInput =
    std::variant<inputs::Runtime, inputs::ConsentRequested, inputs::StartFailed, inputs::Probed,
                 inputs::SessionRequested, inputs::StopRequested, inputs::Noted>;

// What the person reads when a session could not even start.
namespace StartFailure {
// Network and system failures get the "cannot reach the service" sentence; anything else the
// generic one.
std::string clientMessage(const ErrorPtr& error);
}  // namespace StartFailure

struct SessionState {
    static constexpr std::size_t kMaxDiagnostics = 80;

    SessionPhase phase = SessionPhase::welcome;
    std::optional<std::string> code;
    std::optional<Date> codeExpiry;
    std::optional<std::string> enrolledHostName;
    std::optional<std::string> enrolledTenant;
    std::optional<ClipboardRejection> clipboardRejected;
    std::optional<std::string> fingerprint;
    std::optional<std::string> relayOperatorName;
    PermissionsSnapshot permissions;
    bool screenCaptureAnswers = false;
    bool secureInputActive = false;
    bool operatorBlockedByAccessibility = false;
    std::optional<ForcedSession> forcedSession;
    std::optional<RefusedForcedSession> refusedForcedSession;
    bool captureRunning = false;
    std::optional<SessionEnded> ended;
    std::optional<LinkLoss> linkLoss;
    std::vector<std::string> diagnostics;  // oldest first

    // The only way the state changes.
    void apply(const SessionInput& input, Date now);

    // Neither welcome nor ended.
    bool isAlive() const noexcept;
    // Seconds from `at` to the code's expiry; none without an expiry.
    std::optional<double> codeRemaining(Date at) const;
    bool waitsAsEnrolledHost() const noexcept {
        return enrolledTenant.has_value() || enrolledHostName.has_value();
    }
    bool isForced() const noexcept { return forcedSession.has_value(); }
    bool isScreenShared() const noexcept { return phase == SessionPhase::sharing; }
    bool showsObservationOnlyBanner() const noexcept;

    // "Valable encore 42 s.", "Valable encore 1 min 5 s.", the expiry sentence at zero or less,
    // and the empty text without a remaining time.
    static std::string validityText(std::optional<double> remaining);

    bool operator==(const SessionState&) const = default;

  private:
    void log(std::string line);
    void applyEvent(const SessionEvent& event, Date now);
};

}  // namespace vazodizovo
