/*
 * Decides which backend runs. Environment traits are read, and a forced name is matched against
 * the known names. Failing that, a Wayland session goes to GNOME only when the bus lookup reports
 * nothing missing, and any other session goes to X11. systemPlatformBackend caches the outcome
 * behind a once_flag, whether a backend or an exception, logs it once, and replays it on every
 * later call.
 */
#include "core/support/platform_backend.hpp"

#include <cstdlib>
#include <mutex>
#include <variant>

#include "core/support/support_log.hpp"

#ifdef VAZODIZOVO_WITH_GNOME
#include "core/support/dbus_mutter.hpp"
#endif

namespace vazodizovo {

std::string_view platformBackendName(PlatformBackend backend) noexcept {
    switch (backend) {
        case PlatformBackend::x11:
            return "x11";
        case PlatformBackend::gnome:
            return "gnome";
    }
    // Reached only for a value outside the enumeration; the empty name it yields matches no forced
    // value.
    return {};
}

bool platformBackendBuilt(PlatformBackend backend) noexcept {
#ifdef VAZODIZOVO_WITH_GNOME
    // Every backend counts as built when GNOME is compiled in.
    return true;
#else
    return backend == PlatformBackend::x11;
#endif
}

PlatformError PlatformError::unknownBackend(const std::string& value) {
    return {Case::unknownBackend, std::string("plateforme inconnue dans ") +
                                      platformBackendVariable + " : « " + value +
                                      " » (x11 ou gnome attendu)"};
}

PlatformError PlatformError::notBuilt(PlatformBackend backend) {
    return {Case::notBuilt, "plateforme « " + std::string(platformBackendName(backend)) +
                                " » absente de ce programme"};
}

PlatformError PlatformError::servicesMissing(const std::string& missing) {
    return {Case::servicesMissing,
            "session Wayland sans partage d'écran possible : introuvable sur le bus de session : " +
                missing};
}

SessionTraits SessionTraits::fromEnvironment() {
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, so an empty OVANE_VAVIRI_BACKEND forces nothing and
        // an empty XDG_SESSION_TYPE is never compared.
        if (v == nullptr || *v == '\0') {
            return std::nullopt;
        }
        return std::string(v);
    };
    SessionTraits t;
    t.forced = get(platformBackendVariable);
    t.sessionType = get("XDG_SESSION_TYPE");
    t.waylandDisplay = get("WAYLAND_DISPLAY").has_value();
    return t;
}

PlatformBackend choosePlatformBackend(const SessionTraits& traits, const ServiceLookup& lookup) {
    if (traits.forced) {
        // The forced value must equal a name exactly: "X11" or " x11" falls through to
        // unknownBackend.
        for (auto b : {PlatformBackend::x11, PlatformBackend::gnome}) {
            if (*traits.forced == platformBackendName(b)) {
                if (!platformBackendBuilt(b)) {
                    throw PlatformError::notBuilt(b);
                }
                return b;
            }
        }
        throw PlatformError::unknownBackend(*traits.forced);
    }
    // Either signal alone makes the session Wayland; DISPLAY is not read, so an Xwayland display
    // does not turn it into X11.
    const bool wayland = traits.sessionType == "wayland" || traits.waylandDisplay;
    if (!wayland || !platformBackendBuilt(PlatformBackend::gnome)) {
        return PlatformBackend::x11;
    }
    // A caller that passes no lookup gets a generic missing-service text, so that Wayland session
    // throws servicesMissing rather than choosing GNOME.
    auto missing = lookup ? lookup() : std::string("le service de bureau à distance");
    if (!missing.empty()) {
        throw PlatformError::servicesMissing(missing);
    }
    return PlatformBackend::gnome;
}

PlatformBackend systemPlatformBackend() {
    static std::once_flag once;
    static std::variant<PlatformBackend, ErrorPtr> choice;
    std::call_once(once, [] {
        ServiceLookup lookup;
#ifdef VAZODIZOVO_WITH_GNOME
        lookup = [] { return dbus::missingMutterServices(); };
#endif
        std::string line;
        try {
            auto b = choosePlatformBackend(SessionTraits::fromEnvironment(), lookup);
            choice = b;
            line = "plateforme : " + std::string(platformBackendName(b));
        } catch (...) {
            // The exception is stored, not retried later: a failed lookup at the first call makes
            // every later call throw the same error.
            choice = std::current_exception();
            line = "plateforme : aucune (" + describeError(std::current_exception()) + ")";
        }
        writeSupportLog(SupportLevel::notice, "plateforme", line);
    });
    if (auto* e = std::get_if<ErrorPtr>(&choice)) {
        std::rethrow_exception(*e);
    }
    return std::get<PlatformBackend>(choice);
}

}  // namespace vazodizovo
