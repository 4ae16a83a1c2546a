#pragma once
// Which platform backend serves displays, capture, input, clipboard and permissions in this
// process. The backends compiled in are chosen by the build; the one that runs is chosen once,
// at run time, from the session: every portable factory (makeSystemClipboard, ...) asks here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/error.hpp"

namespace vazodizovo {

enum class PlatformBackend {
    x11,    // an X session: XCB, SHM, XTEST, the CLIPBOARD selection
    gnome,  // a Wayland session of GNOME's compositor: its remote-desktop service and PipeWire
};

// Forces a backend: "x11" or "gnome".
inline constexpr const char* platformBackendVariable = "OVANE_VAVIRI_BACKEND";

std::string_view platformBackendName(PlatformBackend backend) noexcept;
// Whether this build carries the backend.
bool platformBackendBuilt(PlatformBackend backend) noexcept;

// No backend can serve this session; the text names what is missing.
class PlatformError : public Error {
  public:
    enum class Case { unknownBackend, notBuilt, servicesMissing };

    static PlatformError unknownBackend(const std::string& value);
    static PlatformError notBuilt(PlatformBackend backend);
    // `missing`: the bus names (or the bus itself) that were looked for and not found.
    static PlatformError servicesMissing(const std::string& missing);

    Case kind() const noexcept { return case_; }

  private:
    PlatformError(Case c, std::string text) : Error(std::move(text)), case_(c) {}
    Case case_;
};

// What the choice reads from the session.
struct SessionTraits {
    std::optional<std::string> forced;       // the variable's value
    std::optional<std::string> sessionType;  // XDG_SESSION_TYPE
    bool waylandDisplay = false;             // WAYLAND_DISPLAY is set
    static SessionTraits fromEnvironment();
};

// Looks the compositor's services up on the session bus; returns the names not found (empty
// when all answer). Only asked for a Wayland session.
using ServiceLookup = std::function<std::string()>;

// A forced value wins; a Wayland session (even with DISPLAY set: that is Xwayland) takes the
// GNOME backend when its services answer and fails otherwise; anything else is X11.
// Throws PlatformError.
PlatformBackend choosePlatformBackend(const SessionTraits& traits, const ServiceLookup& lookup);

// The backend of this process, chosen at the first call (and written to the system log);
// throws the PlatformError of that choice at every call. Blocking (it may ask the bus).
PlatformBackend systemPlatformBackend();

}  // namespace vazodizovo
