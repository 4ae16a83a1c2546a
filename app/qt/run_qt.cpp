#include "app/qt/run_qt.hpp"

#include "app/coordinator/production.hpp"
#include "app/qt/qt_shell.hpp"

namespace vazodizovo {

int runQt(int argc, char** argv) {
    // QApplication keeps a reference to the count: it lives as long as this call.
    int count = argc;
    return runQt(count, argv, productionDependencies(ProductionSettings{}));
}

}  // namespace vazodizovo
