#include "server/event_loop.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "server/log.hpp"
#include "server/metrics.hpp"
#include "server/task_count.hpp"

namespace ostrivo {

namespace {

// Free heap memory beyond this goes back to the operating system.
constexpr std::size_t kFreeMemoryKept = 4 * 1024 * 1024;

}  // namespace

std::string executableWatchName(const std::string& startPath) {
  std::size_t slash = startPath.find_last_of("/\\");
  return "./" + (slash == std::string::npos ? startPath : startPath.substr(slash + 1));
}

void EventLoop::onTick() {
  ++watchChainDelay;
  if (++clearWhisperDelay > 60) {
    clearWhisperDelay = 0;
    if (hooks.every61stTick) hooks.every61stTick();
  }
  if (hooks.eachTick) hooks.eachTick();
  // Once a second is cheap (a walk over the allocator's arenas) and soon
  // enough for the memory freed after a burst of traffic.
  releaseFreeMemory(kFreeMemoryKept);
}

namespace {

// When the log goes to a file in the working directory, every log line is a
// write there, and logging that write would feed itself without end.
bool isOwnLogWrite(const WatchEvent& event) {
  return !event.create && !event.remove && !event.rename && isStandardOutput(event.name);
}

}  // namespace

bool EventLoop::run() {
  const std::string watchName = executableWatchName(executablePath);
  while (true) {
    std::string error;
    auto event = watcher.poll(error);
    if (!error.empty()) {
      logJoined("error:", error);
      continue;
    }
    if (event && isOwnLogWrite(*event)) continue;
    if (event) {
      logJoined("event:", event->text(), "\tfile:", event->name);
      if (event->name == statusFile) {
        if (watchChainDelay > 60) {
          watchChainDelay = 0;
          if (hooks.statusFileChanged) hooks.statusFileChanged();
        }
      } else if (event->name == watchName && event->create) {
        return true;
      }
      continue;
    }
    Signal signal = takeSignal();
    if (signal == Signal::Interrupt) return false;
    if (signal == Signal::Reload) {
      if (hooks.reload) hooks.reload();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    onTick();
  }
}

void tellServiceManager(std::string_view state) {
  std::string error = notifyServiceManager(state);
  if (!error.empty()) logLine(error);
}

void EventLoop::shutdownAndExit(bool reboot) {
  // The health check fails from here on, so a balancer sends no more.
  metrics::setShuttingDown();
  // On a restart the service goes on in the new process, which reRun hands it to.
  if (!reboot) tellServiceManager("STOPPING=1");
  if (hooks.beforeShutdown) hooks.beforeShutdown();
  logLine("Start shutting down the service");
  if (hooks.shutdownStarted) hooks.shutdownStarted();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const char* errorFormats[] = {"Http shutdown err: %s", "Https shutdown err: %s"};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string error = servers[i]->shutdown(deadline);
    if (!error.empty()) logf(errorFormats[i < 2 ? i : 1], error.c_str());
  }
  for (int count = readThreadCnt(); count >= 1; count = readThreadCnt()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logf("waiting....%d", count);
  }
  logLine("Service shut down gracefully");
  if (reboot) reRun(executablePath);
  watcher.close();
  ::_exit(0);
}

void reRun(const std::string& executablePath) {
  for (int left = 5; left >= 1; --left) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logf("reboot after %ds...", left);
  }
  Spawned spawned = spawnDetached(executablePath);
  if (!spawned.error.empty()) logLine(spawned.error);
  // The new process is the service's main process from now on, so the
  // service manager neither counts our exit as the service's end nor stops
  // the new instance.
  else tellServiceManager("MAINPID=" + std::to_string(spawned.pid));
  ::_exit(0);
}

}  // namespace ostrivo
