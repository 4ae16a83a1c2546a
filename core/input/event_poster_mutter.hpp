#pragma once
// The event poster of a GNOME Wayland session: input goes through the remote-desktop session
// of the running capture, pointer positions in its stream's coordinates, keys as evdev codes.
#include <memory>

#include "core/input/event_poster.hpp"

namespace vazodizovo {

std::shared_ptr<EventPoster> makeMutterEventPoster(EventPosterOptions options = {});

}  // namespace vazodizovo
