// The permission probe of the platform backend this process runs.
#include "core/runtime/permissions.hpp"
#include "core/runtime/permissions_x11.hpp"
#include "core/support/platform_backend.hpp"

#ifdef VAZODIZOVO_WITH_GNOME
#include "core/runtime/permissions_mutter.hpp"
#endif

namespace vazodizovo {

namespace {

// No backend can serve the session: nothing is granted, nothing can be asked.
class NoPermissionProbe final : public PermissionProbe {
  public:
    bool hasScreenRecording() override { return false; }
    bool hasAccessibility() override { return false; }
    bool requestScreenRecording() override { return false; }
    bool requestAccessibility(bool) override { return false; }
    bool openURL(std::string_view) override { return false; }
};

}  // namespace

std::shared_ptr<PermissionProbe> makeSystemPermissionProbe(std::optional<std::string> display) {
    try {
        switch (systemPlatformBackend()) {
            case PlatformBackend::x11:
                return makeX11PermissionProbe(std::move(display));
            case PlatformBackend::gnome:
#ifdef VAZODIZOVO_WITH_GNOME
                return makeMutterPermissionProbe();
#endif
                break;
        }
    } catch (const PlatformError&) {
    }
    return std::make_shared<NoPermissionProbe>();
}

}  // namespace vazodizovo
