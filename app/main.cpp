// ovane-vozada: the window when a display and the window toolkit are available, otherwise (or
// with --terminal) the text front end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/terminal/terminal_app.hpp"

#if defined(OVANE_HAVE_QT)
#include "app/qt/run_qt.hpp"
#endif

int main(int argc, char** argv) {
    [[maybe_unused]] bool terminal = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--terminal") == 0) {
            terminal = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            const auto usage = vazodizovo::usageText(argv[0]);
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
    }
#if defined(OVANE_HAVE_QT)
    const char* display = std::getenv("DISPLAY");
    if (!terminal && display != nullptr && *display != '\0') {
        return vazodizovo::runQt(argc, argv);
    }
#endif
    return vazodizovo::runTerminal(argc, argv);
}
