#include "core/media/display_info.hpp"

namespace vazodizovo {

std::string DisplayInfo::nameFor(int id, bool builtIn) {
    if (builtIn) {
        return "Écran intégré";
    }
    return "Écran externe " + std::to_string(id + 1);
}

DisplayDescriptor DisplayInfo::descriptor() const {
    DisplayDescriptor d;
    d.id = id;
    d.w = pixelWidth;
    d.h = pixelHeight;
    d.scale = scale;
    d.name = name;
    return d;
}

}  // namespace vazodizovo
