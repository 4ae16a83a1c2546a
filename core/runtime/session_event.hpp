#pragma once
// Everything the runtime reports to the application, as immutable values that may be handed
// from any thread.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/media/media_unavailable.hpp"
#include "core/protocol/msg_type.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

// The cause of a lost link or an ended session. The pointee keeps its concrete type
// (SessionEnding, MediaUnavailable, EnrolmentFailure, ...): recover it with causeAs<T>().
using SessionCause = std::shared_ptr<const ClientReadableError>;

// The error itself when it is a ClientReadableError, otherwise SessionEnding::from(error).
// The returned pointer shares ownership of the exception object held by `error`.
SessionCause sessionCause(const std::exception_ptr& error);

template <class T>
const T* causeAs(const SessionCause& cause) noexcept {
    return dynamic_cast<const T*>(cause.get());
}

namespace events {

struct SessionCodeReady {
    std::string code;
    int expiresIn = 0;  // seconds
    std::string sessionID;
    bool operator==(const SessionCodeReady&) const = default;
};
struct EnrolledHostWaiting {
    std::optional<std::string> hostName;
    std::string tenant;
    bool operator==(const EnrolledHostWaiting&) const = default;
};
struct OperatorAnnounced {
    std::string name;  // already cleaned for display
    bool operator==(const OperatorAnnounced&) const = default;
};
struct ConsentInterfaceMissing {
    std::string fingerprint;
    bool operator==(const ConsentInterfaceMissing&) const = default;
};
struct ForcedSessionStarted {
    std::string operatorName;
    std::optional<std::string> reason;
    bool operator==(const ForcedSessionStarted&) const = default;
};
struct ForcedSessionRefused {
    std::string operatorName;
    std::optional<std::string> reason;
    bool enrolled = false;
    bool operator==(const ForcedSessionRefused&) const = default;
};
// Causes compare by identity.
struct LinkLost {
    SessionCause cause;
    double retryIn = 0;  // seconds
    int attempt = 0;
    bool operator==(const LinkLost&) const = default;
};
struct ConsentAnsweredAfterClose {
    bool enrolled = false;
    bool operator==(const ConsentAnsweredAfterClose&) const = default;
};
struct SessionEnded {
    SessionCause cause;
    bool failed = false;
    bool enrolled = false;
    bool operator==(const SessionEnded&) const = default;
};
struct MachineRestored {
    int releasedKeys = 0;
    bool clipboardRestored = false;
    bool operator==(const MachineRestored&) const = default;
};
struct ClipboardRejected {
    std::int64_t bytes = 0;
    std::int64_t limit = 0;
    bool operator==(const ClipboardRejected&) const = default;
};
struct ConsentTimedOut {
    bool enrolled = false;
    bool operator==(const ConsentTimedOut&) const = default;
};
struct FrameIgnoredBeforeConsent {
    MsgType type = MsgType::hello;
    bool operator==(const FrameIgnoredBeforeConsent&) const = default;
};
struct AccessibilityMissing {
    int suppressed = 0;
    bool operator==(const AccessibilityMissing&) const = default;
};
struct UnknownKeyIgnored {
    std::string code;
    bool operator==(const UnknownKeyIgnored&) const = default;
};
// Errors compare by identity; describeError() gives their text.
struct FrameIgnored {
    MsgType type = MsgType::hello;
    std::exception_ptr error;
    bool operator==(const FrameIgnored&) const = default;
};
struct UnexpectedEncryptedType {
    MsgType type = MsgType::hello;
    bool operator==(const UnexpectedEncryptedType&) const = default;
};
struct QualityAdjusted {
    int maxBitrate = 0;
    int maxFPS = 0;
    bool operator==(const QualityAdjusted&) const = default;
};
struct EncoderPropertiesRejected {
    std::vector<std::string> properties;
    bool operator==(const EncoderPropertiesRejected&) const = default;
};
struct CaptureStarted {
    std::string display;  // name
    int width = 0;
    int height = 0;
    bool operator==(const CaptureStarted&) const = default;
};
struct OversizeSampleDropped {
    std::int64_t bytes = 0;
    int cappedBitrate = 0;
    bool operator==(const OversizeSampleDropped&) const = default;
};
struct EncodingFailed {
    std::exception_ptr error;
    bool operator==(const EncodingFailed&) const = default;
};
struct MediaConfigSent {
    std::string codec;
    std::int64_t avccBytes = 0;
    bool operator==(const MediaConfigSent&) const = default;
};
struct MediaConfigFailed {
    std::exception_ptr error;
    bool operator==(const MediaConfigFailed&) const = default;
};
struct VideoSendFailed {
    std::exception_ptr error;
    bool operator==(const VideoSendFailed&) const = default;
};
struct DisplayChanged {
    std::string name;
    bool operator==(const DisplayChanged&) const = default;
};
struct UnknownDisplay {
    int id = 0;
    bool operator==(const UnknownDisplay&) const = default;
};
struct SharingStarted {
    bool operator==(const SharingStarted&) const = default;
};
struct LinkRestored {
    bool operator==(const LinkRestored&) const = default;
};
struct FingerprintRefused {
    bool operator==(const FingerprintRefused&) const = default;
};
struct SecureInputBlockingKeyboard {
    bool operator==(const SecureInputBlockingKeyboard&) const = default;
};

}  // namespace events

using SessionEvent = std::variant<
    events::SessionCodeReady, events::EnrolledHostWaiting, events::OperatorAnnounced,
    events::ConsentInterfaceMissing, events::ForcedSessionStarted, events::ForcedSessionRefused,
    events::LinkLost, events::ConsentAnsweredAfterClose, events::SessionEnded,
    events::MachineRestored, events::ClipboardRejected, events::ConsentTimedOut,
    events::FrameIgnoredBeforeConsent, events::AccessibilityMissing, events::UnknownKeyIgnored,
    events::FrameIgnored, events::UnexpectedEncryptedType, events::QualityAdjusted,
    events::EncoderPropertiesRejected, events::CaptureStarted, events::OversizeSampleDropped,
    events::EncodingFailed, events::MediaConfigSent, events::MediaConfigFailed,
    events::VideoSendFailed, events::DisplayChanged, events::UnknownDisplay, events::SharingStarted,
    events::LinkRestored, events::FingerprintRefused, events::SecureInputBlockingKeyboard>;

}  // namespace vazodizovo
