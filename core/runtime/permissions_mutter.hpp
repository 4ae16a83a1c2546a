#pragma once
// GNOME Wayland: screen recording = the compositor's screen-cast service answers; accessibility
// = its remote-desktop service offers a keyboard and a pointer. Read from the services'
// properties (cheap); a session is made only when sharing starts. Nothing can be asked and no
// settings page exists, so the requests only probe and openURL returns false.
#include <memory>

#include "core/runtime/permissions.hpp"

namespace vazodizovo {

std::shared_ptr<PermissionProbe> makeMutterPermissionProbe();

}  // namespace vazodizovo
