#pragma once
// The one French line the command-line viewer writes on stderr when a session did not go well.
#include <optional>
#include <string>

#include "tools/dev-viewer/dev_viewer.hpp"

namespace vazodizovo::dev {

// Checks of the command line, before anything is started: an empty text when they hold.
std::string optionsProblem(const ViewerOptions& options);

// Why the session failed, or nothing when it did not (it ran until the viewer's own deadline).
// `gotWords` tells whether the agent was reached.
std::optional<std::string> failureReason(const ViewerStats& stats, bool gotWords,
                                         const ViewerOptions& options);

}  // namespace vazodizovo::dev
