// Signals and processes: the interrupt queue and starting our own executable.
#pragma once
#include <cstdint>
#include <string>

namespace ostrivo {

// Blocks SIGINT and SIGTERM in every thread started afterwards and raises the
// open-file limit; call first thing in main.
void preparePlatform();
// The process's current limit of open descriptors.
std::uint64_t openFileLimit();
// True once when SIGINT or SIGTERM has arrived; does not wait.
bool takeInterrupt();
// Starts `path` with no arguments, the same environment and directory, and
// its standard streams on the null device. Empty on success, else the error.
std::string spawnDetached(const std::string& path);

}  // namespace ostrivo
