#include "app/main_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/task_count.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

namespace ostrivo {

std::string executableWatchName(const std::string& startPath) {
  std::size_t slash = startPath.find_last_of("/\\");
  return "./" + (slash == std::string::npos ? startPath : startPath.substr(slash + 1));
}

void MainLoop::onTick() {
  ++ticksSinceStatusReload;
  if (++ticksSinceEvery61stTick > 60) {
    ticksSinceEvery61stTick = 0;
    if (hooks.every61stTick) hooks.every61stTick();
  }
  if (hooks.eachTick) hooks.eachTick();
  // Once a second is cheap (a walk over the allocator's arenas) and soon
  // enough for the memory freed after a burst of traffic. The walk holds the
  // allocator's locks, so every thread that allocates meanwhile waits: its
  // length is shown on the status page.
  static metrics::Histogram& releaseTime =
      metrics::histogram("ostrivo_memory_release_seconds",
                         "How long the tick's return of free heap memory to the system took, in seconds.",
                         {0.0001, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1});
  auto started = std::chrono::steady_clock::now();
  releaseFreeMemory(kFreeMemoryKept);
  releaseTime.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

namespace {

constexpr std::chrono::seconds kTickPeriod{1};

// When the log goes to a file in the working directory, every log line is a
// write there, and logging that write would feed itself without end.
bool isOwnLogWrite(const WatchEvent& event) {
  return !event.create && !event.remove && !event.rename && isStandardOutput(event.name);
}

// One run of the loop on the calling thread: the signals, the watcher's
// descriptor and the tick timer, each handled when it is due.
class LoopRun {
 public:
  explicit LoopRun(MainLoop& loop)
      : loop_(loop), watchName_(executableWatchName(loop.executablePath)), signals_(io_), tick_(io_) {}

  // Until an interrupt or a restart; true for a restart.
  bool run() {
    for (int number : loopSignals()) {
      boost::system::error_code ignored;  // not handled, it stays blocked (SignalDelivery)
      signals_.add(number, ignored);
    }
    waitForSignal();
    if (loop_.watcher.fd() >= 0) {
      events_.emplace(io_, loop_.watcher.fd());
      waitForEvents();
    }
    tick_.expires_after(kTickPeriod);
    waitForTick();
    {
      // Signals that came during start-up arrive now.
      SignalDelivery delivery;
      io_.run();
    }
    // The descriptor stays the watcher's.
    if (events_) events_->release();
    return restart_;
  }

 private:
  void waitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
      if (ec) return;
      Signal signal = signalMeaning(number);
      if (signal == Signal::Interrupt) return io_.stop();
      if (signal == Signal::Reload && loop_.hooks.reload) loop_.hooks.reload();
      if (signal == Signal::Reopen) {
        logLine(signalName(number) + ": " + reopenLogFiles());
      }
      if (signal == Signal::Ignored) logLine(signalName(number) + " ignored: it does not stop the server (SIGTERM does)");
      waitForSignal();
    });
  }

  void waitForEvents() {
    events_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      if (takeEvents()) {
        restart_ = true;
        return io_.stop();
      }
      waitForEvents();
    });
  }

  // Handles every event that has arrived; true when the executable was
  // created anew.
  bool takeEvents() {
    while (true) {
      std::string error;
      auto event = loop_.watcher.poll(error);
      if (!error.empty()) {
        logJoined("error:", error);
        // An event that came with the error is not handled; reading goes on.
        if (event) continue;
        return false;
      }
      if (!event) return false;
      if (isOwnLogWrite(*event)) continue;
      logJoined("event:", event->text(), "\tfile:", event->name);
      if (event->name == loop_.statusFile) {
        if (loop_.ticksSinceStatusReload > 60) {
          loop_.ticksSinceStatusReload = 0;
          // Read at the next tick, not at once: a writer that empties the
          // file and then writes it would be read half-way, between its events.
          statusFileChanged_ = true;
        }
      } else if (event->name == watchName_ && event->create) {
        return true;
      }
    }
  }

  // Each tick is due a second after the one before was due. When that moment
  // has passed already (the thread was held up), the tick comes at once and
  // the ones missed meanwhile are not made up in a burst.
  void waitForTick() {
    tick_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      std::chrono::duration<double> lag = asio::steady_timer::clock_type::now() - tick_.expiry();
      tickLag_.observe(lag.count());
      loop_.onTick();
      if (statusFileChanged_) {
        statusFileChanged_ = false;
        if (loop_.hooks.statusFileChanged) loop_.hooks.statusFileChanged();
      }
      auto next = tick_.expiry() + kTickPeriod;
      tick_.expires_at(std::max(next, asio::steady_timer::clock_type::now()));
      waitForTick();
    });
  }

  MainLoop& loop_;
  const std::string watchName_;
  asio::io_context io_{1};
  asio::signal_set signals_;
  std::optional<asio::posix::stream_descriptor> events_;
  asio::steady_timer tick_;
  // How late each tick ran: whatever holds up the main thread shows here.
  metrics::Histogram& tickLag_ =
      metrics::histogram("ostrivo_tick_lag_seconds", "How late the once-a-second tick ran, in seconds.",
                         {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  bool statusFileChanged_ = false;  // a change to be read at the next tick
  bool restart_ = false;
};

}  // namespace

bool MainLoop::run() { return LoopRun(*this).run(); }

void tellServiceManager(std::string_view state) {
  std::string error = notifyServiceManager(state);
  if (!error.empty()) logLine(error);
}

void MainLoop::shutdownAndExit(bool reboot) {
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
  TaskCount& tasks = runningTasks();
  for (int count = tasks.current(); count >= 1; count = tasks.current()) {
    if (tasks.waitUntilZero(std::chrono::seconds(1))) break;
    logf("waiting....%d", count);  // log text kept as it is
  }
  logLine("Service shut down gracefully");
  if (reboot) reRun(executablePath);
  watcher.close();
  flushLog(kLogFlushLimitAtExit);
  ::_exit(0);
}

void reRun(const std::string& executablePath) {
  for (int left = 5; left >= 1; --left) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logf("reboot after %ds...", left);
  }
  // The new process writes to the same log: this one's lines come first.
  flushLog(kLogFlushLimitAtExit);
  Spawned spawned = spawnDetached(executablePath);
  if (!spawned.error.empty()) logLine(spawned.error);
  // The new process is the service's main process from now on, so the
  // service manager neither counts our exit as the service's end nor stops
  // the new instance.
  else tellServiceManager("MAINPID=" + std::to_string(spawned.pid));
  flushLog(kLogFlushLimitAtExit);
  ::_exit(0);
}

}  // namespace ostrivo
