#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/memory.hpp"

extern char** environ;

namespace ostrivo {

namespace {

sigset_t loopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : loopSignals()) sigaddset(&set, number);
  return set;
}

}  // namespace

void preparePlatform() {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked everywhere but in the event loop while it runs: a signal during
  // start-up waits for the loop, and a second interrupt during shutdown
  // waits unread and stops nothing.
  sigset_t set = loopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  boundFreeMemoryKept();
}

std::uint64_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return limit.rlim_cur;
}

std::uint64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  // The listing's own descriptor is among them while it reads.
  return count > 0 ? count - 1 : 0;
}

std::vector<int> loopSignals() {
  // A service manager stops us with SIGTERM, an nginx-minded script with
  // SIGQUIT: the same orderly shutdown as SIGINT. SIGHUP is the service
  // manager's reload, SIGUSR1 logrotate's postrotate.
  return {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR};
}

Signal signalMeaning(int number) {
  switch (number) {
    case SIGHUP: return Signal::Reload;
    case SIGINT:
    case SIGTERM:
    case SIGQUIT: return Signal::Interrupt;
    case SIGUSR1: return Signal::Reopen;
    case SIGUSR2:
    case SIGALRM:
    case SIGVTALRM:
    case SIGIO:
    case SIGPWR: return Signal::Ignored;
    default: return Signal::None;
  }
}

std::string signalName(int number) {
  const char* abbreviation = ::sigabbrev_np(number);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(number);
}

SignalDelivery::SignalDelivery() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : loopSignals()) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    // A write of a log line or a database call of the loop's thread goes on
    // after the handler instead of failing with EINTR.
    if (!(action.sa_flags & SA_RESTART)) {
      action.sa_flags |= SA_RESTART;
      ::sigaction(number, &action, nullptr);
    }
    sigaddset(&set, number);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalDelivery::~SignalDelivery() {
  sigset_t set = loopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Spawned spawnDetached(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return {0, "fork/exec " + path + ": " + std::strerror(rc)};
  return {static_cast<int>(pid), {}};
}

}  // namespace ostrivo
