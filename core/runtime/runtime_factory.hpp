#pragma once
// The production wiring of a session: the platform's display list, capture, input and
// clipboard, the x264 encoder, the WebSocket transport, the host identity over the process-wide
// keychain and the relay address. Nothing here aborts: a machine without a usable display makes
// the factory fail with the capture error (or the platform error), and the session ends as a
// start failure.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/media/h264_encoder.hpp"
#include "core/runtime/agent_runtime.hpp"
#include "core/support/error.hpp"

namespace vazodizovo {

class HostIdentity;
class SecureInputProbe;

// A relay address that cannot be used.
class RelayAddressError : public Error {
  public:
    enum class Case { unusable };

    static constexpr const char* prefix = "adresse de relais inexploitable : ";

    static RelayAddressError unusable(const std::string& address, const std::string& why);

    Case kind() const noexcept { return Case::unusable; }
    const std::string& address() const noexcept { return address_; }

  private:
    RelayAddressError(std::string text, std::string address)
        : Error(std::move(text)), address_(std::move(address)) {}
    std::string address_;
};

namespace RuntimeFactory {

inline constexpr const char* relayVariable = "OVANE_VAVIRI_RELAY";
// The service's own relay.
inline constexpr const char* builtInRelayURL = "wss://relais.ovane-vaviri.example/ws/agent";

inline constexpr int maxWidth = 1920;
inline constexpr int maxFPS = 30;
inline constexpr std::int64_t maxBitrate = 4000000;

// The relay address: `configured` when given (the environment variable's value), else the
// built-in one. Throws RelayAddressError when the address is not a ws or wss URL with a host.
std::string relayURL(const std::optional<std::string>& configured);
// The same, from the environment.
std::string relayURLFromEnvironment();

struct Settings {
    // The X display (X11 only); empty means $DISPLAY.
    std::string display;
    // Replaces the environment's relay address (tests, tools).
    std::optional<std::string> relayURL;
    X264Tuning encoder;
    AgentRuntime::Reconnection reconnection = AgentRuntime::Reconnection::automatic();
    std::optional<std::string> enrolmentCode;
    // The process's secure-input probe, shared with the application's poll; none: one of the
    // runtime's own.
    std::shared_ptr<SecureInputProbe> secureInput = nullptr;
};

// Blocks (display server, keychain): call it from a thread that may wait. Throws
// RelayAddressError, CaptureError (noDisplay, screenRecordingDenied), EncoderError.
std::shared_ptr<AgentRuntime> makeRuntime(AgentRuntime::Present present,
                                          std::shared_ptr<HostIdentity> identity,
                                          const Settings& settings = {});

// The host identity over the process-wide keychain; none when no keychain can be used.
std::shared_ptr<HostIdentity> keychainIdentity();

using MakeRuntime = std::function<std::shared_ptr<AgentRuntime>(AgentRuntime::Present)>;
// The application's runtime factory.
MakeRuntime productionRuntime(std::shared_ptr<HostIdentity> identity, Settings settings = {});

}  // namespace RuntimeFactory
}  // namespace vazodizovo
