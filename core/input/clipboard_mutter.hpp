#pragma once
// The clipboard of a GNOME Wayland session, through a remote-desktop session of its own (the
// compositor's selection methods). Destruction answers the transfers the compositor asks for
// (its clipboard manager keeps a copy) before the session ends, so what was put back outlives
// the agent.
#include <memory>

#include "core/input/clipboard.hpp"

namespace vazodizovo {

std::shared_ptr<ClipboardAccess> makeMutterClipboard(ClipboardOptions options = {});

}  // namespace vazodizovo
