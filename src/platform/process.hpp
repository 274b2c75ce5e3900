// Signals and processes: the interrupt queue and starting our own executable.
#pragma once
#include <cstdint>
#include <string>

namespace ostrivo {

// Blocks SIGINT, SIGTERM and SIGHUP in every thread started afterwards and
// raises the open-file limit; call first thing in main.
void preparePlatform();
// The process's current limit of open descriptors.
std::uint64_t openFileLimit();
enum class Signal { None, Interrupt, Reload };
// The next signal that has arrived, without waiting: Interrupt for SIGINT or
// SIGTERM, Reload for SIGHUP. Several of one kind that arrive before it is
// read count as one.
Signal takeSignal();
// Starts `path` with no arguments, the same environment and directory, and
// its standard streams on the null device. The new process's id, or the
// error.
struct Spawned {
  int pid = 0;
  std::string error;
};
Spawned spawnDetached(const std::string& path);

}  // namespace ostrivo
