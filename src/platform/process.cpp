#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ostrivo {

namespace {
int interruptFd = -1;
}

void preparePlatform() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // A service manager stops us with SIGTERM: the same orderly shutdown.
  sigaddset(&set, SIGTERM);
  // The service manager's reload: the event loop drops what it caches.
  sigaddset(&set, SIGHUP);
  // Blocked everywhere, read only by the event loop: a second interrupt
  // during shutdown waits unread and stops nothing.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  interruptFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::uint64_t openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return limit.rlim_cur;
}

Signal takeSignal() {
  signalfd_siginfo info{};
  if (interruptFd < 0 || ::read(interruptFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
    return Signal::None;
  return info.ssi_signo == SIGHUP ? Signal::Reload : Signal::Interrupt;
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
