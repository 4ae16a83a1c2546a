#pragma once
// X11: another client holds a keyboard grab exactly when a grab attempt of ours is refused. The
// attempt takes the keyboard for an instant, so it is made at most once a second, only while
// sharing, on a connection of its own (opened at the first probe, opened again once broken).
// Without a display the answer is no.
#include <memory>

#include "core/input/secure_input.hpp"

namespace vazodizovo {

std::shared_ptr<SecureInputProbe> makeX11SecureInputProbe(SecureInputOptions options = {});

}  // namespace vazodizovo
