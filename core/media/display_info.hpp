#pragma once
// One display as the agent knows it: its place in the enumeration (the identifier the operator
// uses), its sizes, origin, scale and French name.
#include <cstdint>
#include <string>

namespace vazodizovo {

struct DisplayInfo {
    int id = 0;
    std::uint32_t cgDisplayID = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    int pointWidth = 0;
    int pointHeight = 0;
    int originX = 0;
    int originY = 0;
    double scale = 1.0;
    std::string name;

    // "Écran intégré" for a built-in display, otherwise "Écran externe " and the 1-based position
    // (the count includes built-in displays).
    static std::string nameFor(int id, bool builtIn);

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

}  // namespace vazodizovo
