/*
 * Answers from the compositor's D-Bus service properties, fetched afresh on each call through
 * dbus::mutterServices, and a missing service reads as not granted. Requests only probe again, and
 * openURL always fails.
 */
#include "core/runtime/permissions_mutter.hpp"

#include "core/support/dbus_mutter.hpp"

namespace vazodizovo {
namespace {

class MutterPermissionProbe final : public PermissionProbe {
  public:
    bool hasScreenRecording() override {
        auto s = dbus::mutterServices();
        return s && s->screenCastVersion > 0;
    }
    bool hasAccessibility() override {
        auto s = dbus::mutterServices();
        // Both low bits must be set: a deviceTypes of 1 or 2 gives false, and 3 or 7 gives true.
        return s && (s->deviceTypes & 3u) == 3u;  // keyboard and pointer
    }
    bool requestScreenRecording() override { return hasScreenRecording(); }
    bool requestAccessibility(bool) override { return hasAccessibility(); }
    bool openURL(std::string_view) override { return false; }
};

}  // namespace

std::shared_ptr<PermissionProbe> makeMutterPermissionProbe() {
    return std::make_shared<MutterPermissionProbe>();
}

}  // namespace vazodizovo
