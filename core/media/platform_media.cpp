// The media factories of the platform backend this process runs.
#include "core/media/capture.hpp"
#include "core/media/capture_x11.hpp"
#include "core/media/displays.hpp"
#include "core/media/displays_x11.hpp"
#include "core/support/platform_backend.hpp"

#ifdef VAZODIZOVO_WITH_GNOME
#include "core/media/capture_mutter.hpp"
#include "core/media/displays_mutter.hpp"
#include "core/support/dbus_mutter.hpp"
#endif

namespace vazodizovo {

// Dispatches on the backend chosen at run time. The GNOME branch exists only in builds with Mutter
// support; otherwise it falls through to break and the notBuilt error below.
std::vector<DisplayInfo> SystemDisplayEnumerator::displays() {
    switch (systemPlatformBackend()) {
        case PlatformBackend::x11:
            return x11Displays(displayName_);
        case PlatformBackend::gnome:
#ifdef VAZODIZOVO_WITH_GNOME
            return mutterDisplays();
#endif
            break;
    }
    // Reached by the GNOME case in a build without it, or by a backend value outside the enum.
    throw PlatformError::notBuilt(PlatformBackend::gnome);
}

// A PlatformError thrown by either backend's check counts as not allowed instead of propagating to
// the caller.
bool screenRecordingAllowed(const std::string& displayName) {
    try {
        switch (systemPlatformBackend()) {
            case PlatformBackend::x11:
                return x11ScreenRecordingAllowed(displayName);
            case PlatformBackend::gnome:
#ifdef VAZODIZOVO_WITH_GNOME
                // On GNOME, permission is judged only by whether the Mutter D-Bus services are
                // found.
                return dbus::mutterServices().has_value();
#endif
                break;
        }
    } catch (const PlatformError&) {
    }
    return false;
}

// The X11 capture also receives the display name, while the Mutter capture does not take it. An
// unbuilt GNOME backend throws notBuilt, as the enumerator does.
std::shared_ptr<ScreenCapture> makeScreenCapture(DisplayInfo display, CaptureOptions options,
                                                 ScreenCapture::SampleHandler onSample,
                                                 ScreenCapture::FailureHandler onFailure,
                                                 std::string displayName) {
    switch (systemPlatformBackend()) {
        case PlatformBackend::x11:
            return makeX11ScreenCapture(std::move(display), std::move(options), std::move(onSample),
                                        std::move(onFailure), std::move(displayName));
        case PlatformBackend::gnome:
#ifdef VAZODIZOVO_WITH_GNOME
            return makeMutterScreenCapture(std::move(display), std::move(options),
                                           std::move(onSample), std::move(onFailure));
#endif
            break;
    }
    throw PlatformError::notBuilt(PlatformBackend::gnome);
}

}  // namespace vazodizovo
