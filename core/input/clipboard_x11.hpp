#pragma once
// The X11 clipboard: the CLIPBOARD selection, served by an owner thread with its own connection
// and window. Without a usable display it holds nothing and writes go nowhere. Destruction hands
// what it still owns to the clipboard manager, if there is one.
#include "core/input/clipboard.hpp"

namespace vazodizovo {

std::shared_ptr<ClipboardAccess> makeX11Clipboard(ClipboardOptions options = {});

}  // namespace vazodizovo
