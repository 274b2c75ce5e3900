// Signals and processes: the loop's signals and starting our own executable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ostrivo {

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started
// afterwards, raises the open-file limit and sets the allocator's thresholds
// (boundFreeMemoryKept); call first thing in main. A
// signal that arrives while blocked waits until a thread lets it in
// (SignalDelivery); several of one kind that wait count as one.
void preparePlatform();
// The process's current limit of open descriptors.
std::uint64_t openFileLimit();
// The descriptors the process holds open now.
std::uint64_t openDescriptors();
enum class Signal { None, Interrupt, Reload };
// The signals the event loop handles, and what each means: Interrupt for
// SIGINT or SIGTERM, Reload for SIGHUP.
std::vector<int> loopSignals();
Signal signalMeaning(int number);
// While it lives, the calling thread takes those of the loop's signals that
// have a handler installed (the others stay blocked, so none can end the
// process); signals that waited arrive at once. System calls a handler
// interrupts in this thread are restarted. Afterwards they are blocked again
// and wait unread.
class SignalDelivery {
 public:
  SignalDelivery();
  ~SignalDelivery();
  SignalDelivery(const SignalDelivery&) = delete;
  SignalDelivery& operator=(const SignalDelivery&) = delete;
};
// Starts `path` with no arguments, the same environment and directory, and
// its standard streams on the null device. The new process's id, or the
// error.
struct Spawned {
  int pid = 0;
  std::string error;
};
Spawned spawnDetached(const std::string& path);

}  // namespace ostrivo
