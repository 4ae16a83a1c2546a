// The input factories of the platform backend this process runs.
#include "core/input/clipboard.hpp"
#include "core/input/clipboard_x11.hpp"
#include "core/input/event_poster.hpp"
#include "core/input/event_poster_x11.hpp"
#include "core/input/secure_input.hpp"
#include "core/input/secure_input_x11.hpp"
#include "core/support/platform_backend.hpp"

#ifdef VAZODIZOVO_WITH_GNOME
#include "core/input/clipboard_mutter.hpp"
#include "core/input/event_poster_mutter.hpp"
#endif

namespace vazodizovo {

namespace {

// A poster for a session no backend can serve: it makes nothing and is denied.
class NoPoster final : public EventPoster {
  public:
    bool canCreate(const InputEvent&) override { return false; }
    void post(const InputEvent&) override {}
    bool isAccessibilityGranted() override { return false; }
    bool isSecureInput() override { return false; }
};

// A clipboard that holds nothing, for the same case.
class NoClipboard final : public ClipboardAccess {
  public:
    std::optional<std::string> readString() override { return std::nullopt; }
    void writeString(const std::string&) override {}
};

// Secure input where nothing tells of it: always off.
class NoSecureInput final : public SecureInputProbe {
  public:
    bool isSecureInput() override { return false; }
    void setSharing(bool) override {}
};

}  // namespace

std::shared_ptr<SecureInputProbe> makeSystemSecureInputProbe(SecureInputOptions options) {
    try {
        switch (systemPlatformBackend()) {
            case PlatformBackend::x11:
                return makeX11SecureInputProbe(std::move(options));
            case PlatformBackend::gnome:
                break;  // the compositor keeps password fields to itself
        }
    } catch (const PlatformError&) {
    }
    return std::make_shared<NoSecureInput>();
}

std::shared_ptr<EventPoster> makeSystemEventPoster(EventPosterOptions options) {
    try {
        switch (systemPlatformBackend()) {
            case PlatformBackend::x11:
                return makeX11EventPoster(std::move(options));
            case PlatformBackend::gnome:
#ifdef VAZODIZOVO_WITH_GNOME
                return makeMutterEventPoster(std::move(options));
#endif
                break;
        }
    } catch (const PlatformError&) {
    }
    return std::make_shared<NoPoster>();
}

std::shared_ptr<ClipboardAccess> makeSystemClipboard(ClipboardOptions options) {
    try {
        switch (systemPlatformBackend()) {
            case PlatformBackend::x11:
                return makeX11Clipboard(std::move(options));
            case PlatformBackend::gnome:
#ifdef VAZODIZOVO_WITH_GNOME
                return makeMutterClipboard(std::move(options));
#endif
                break;
        }
    } catch (const PlatformError&) {
    }
    return std::make_shared<NoClipboard>();
}

}  // namespace vazodizovo
