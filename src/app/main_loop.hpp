// The main thread after start-up: watcher events, the signals and the
// one-second tick, each handled as it comes; then the orderly shutdown and,
// if asked, the restart.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/watcher.hpp"
#include "server/http_server.hpp"

namespace ostrivo {

// What other parts of the system do at the loop's moments; empty ones are skipped.
struct LoopHooks {
  std::function<void()> eachTick;
  std::function<void()> every61stTick;      // the 61st tick after start, and every 61st after it
  std::function<void()> statusFileChanged;  // at most once per 61 ticks, at the tick after the change
  std::function<void()> beforeShutdown;     // before "Start shutting down the service"
  std::function<void()> shutdownStarted;    // right after that line, before the listeners stop
  std::function<void()> reload;             // SIGHUP: drop what is cached
};

struct MainLoop {
  Watcher& watcher;
  std::string executablePath;                        // the path the program was started with
  std::vector<std::shared_ptr<HttpServer>> servers;  // HTTP first, then HTTPS
  std::string statusFile;                            // the watched file whose changes statusFileChanged serves
  LoopHooks hooks;

  int ticksSinceStatusReload = 0;   // statusFileChanged waits for more than 60
  int ticksSinceEvery61stTick = 0;  // every61stTick runs when it passes 60

  // Runs until an interrupt or a restart; returns true for a restart.
  bool run();
  // The once-a-second tick.
  void onTick();
  // Shuts down in order; ends the process (restarting it when asked).
  [[noreturn]] void shutdownAndExit(bool reboot);
};

// "./" + the last element of the start path ("/" and "\" both separate).
std::string executableWatchName(const std::string& startPath);

[[noreturn]] void reRun(const std::string& executablePath);

// Tells the service manager the state ("READY=1", ...) when it listens;
// a failure is logged.
void tellServiceManager(std::string_view state);

}  // namespace ostrivo
