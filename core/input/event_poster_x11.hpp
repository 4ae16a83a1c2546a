#pragma once
// The event poster of an X11 session, on the XTEST extension.
#include <memory>

#include "core/input/event_poster.hpp"
#include "core/input/secure_input.hpp"

namespace vazodizovo {

// Always returns a poster: without a usable display it reports accessibility as denied.
std::shared_ptr<EventPoster> makeX11EventPoster(EventPosterOptions options = {});

}  // namespace vazodizovo
