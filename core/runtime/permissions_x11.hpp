#pragma once
// X11: screen recording = the root window of the display can be read; accessibility = the
// XTEST extension is present for this client. Neither has a prompt on X11, so the requests
// only probe, and the settings pages do not exist, so openURL returns false. `display` is an
// X display name; none means $DISPLAY. Without a reachable display both answers are false.
#include "core/runtime/permissions.hpp"

namespace vazodizovo {

std::shared_ptr<PermissionProbe> makeX11PermissionProbe(
    std::optional<std::string> display = std::nullopt);

}  // namespace vazodizovo
