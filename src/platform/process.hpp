// Signals and processes: the loop's signals and starting our own executable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ostrivo {

// Blocks the loop's signals (loopSignals) in this thread and every thread started
// afterwards, raises the open-file limit and sets the allocator's thresholds
// (boundFreeMemoryKept); call first thing in main. A
// signal that arrives while blocked waits until a thread lets it in
// (SignalDelivery); several of one kind that wait count as one.
void preparePlatform();
// The process's current limit of open descriptors.
std::uint64_t openFileLimit();
// The descriptors the process holds open now.
std::uint64_t openDescriptors();
enum class Signal { None, Interrupt, Reload, Reopen, Ignored };
// The signals the event loop handles, and what each means: Interrupt for
// SIGINT, SIGTERM or SIGQUIT (the orderly shutdown), Reload for SIGHUP,
// Reopen for SIGUSR1 (the log files, after a rotation), Ignored for the
// others a packaging script or a tool may send (SIGUSR2, SIGALRM,
// SIGVTALRM, SIGIO, SIGPWR), whose default would end the process. SIGPIPE
// is ignored outright: a write to a closed connection fails instead.
// A signal's name ("SIGUSR2") for the log.
std::vector<int> loopSignals();
Signal signalMeaning(int number);
std::string signalName(int number);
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
