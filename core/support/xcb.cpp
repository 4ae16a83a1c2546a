#include "core/support/xcb.hpp"

#include <mutex>

namespace vazodizovo::xcb {

Connection connect(const std::string& display, int* screen) {
    // xcb_connect finds the display's cookie through libXau, which builds the authority
    // file's name in a static buffer: two connections opened at once would race on it.
    static std::mutex connecting;
    std::lock_guard guard(connecting);
    return Connection(xcb_connect(display.empty() ? nullptr : display.c_str(), screen));
}

}  // namespace vazodizovo::xcb
