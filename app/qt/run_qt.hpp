#pragma once
// Entry point of the window front end for the program's main.

namespace vazodizovo {

// Opens the window over a coordinator with the production dependencies and runs it until the
// window is closed, the person quits or a termination signal arrives; returns the process
// status (128 + the signal after a signal, once the machine is restored).
int runQt(int argc, char** argv);

}  // namespace vazodizovo
