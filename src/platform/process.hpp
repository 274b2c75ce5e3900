// Signals and processes: the interrupt queue and starting our own executable.
#pragma once
#include <string>

namespace ostrivo {

// Blocks SIGINT in every thread started afterwards and raises the open-file
// limit; call first thing in main.
void preparePlatform();
// True once when an interrupt has arrived; does not wait.
bool takeInterrupt();
// Starts `path` with no arguments, the same environment and directory, and
// its standard streams on the null device. Empty on success, else the error.
std::string spawnDetached(const std::string& path);

}  // namespace ostrivo
