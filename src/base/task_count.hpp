// The running-task count that shutdown waits on: server tasks, the hub task
// and WebSocket writer tasks count themselves while they run.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrivo {

class TaskCount {
 public:
  // A task begins or ends; each logs the new count while holding the lock,
  // so the lines come in the order of the changes.
  void enter();
  void leave();
  int current();
  // Waits until no task runs, at most `timeout`; true when none runs.
  bool waitUntilZero(std::chrono::steady_clock::duration timeout);

 private:
  void add(int step);

  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// The tasks of the process.
TaskCount& runningTasks();

}  // namespace ostrivo
