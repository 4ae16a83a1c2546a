/*
 * Builds a display's French name from its built-in flag and 0-based id.
 */
#include "core/media/display_info.hpp"

namespace vazodizovo {

std::string DisplayInfo::nameFor(int id, bool builtIn) {
    if (builtIn) {
        return "Écran intégré";
    }
    return "Écran externe " + std::to_string(id + 1);
}

}  // namespace vazodizovo
