/*
 * Keeps a count under one mutex, where add() changes, logs and signals it in a single locked step
 * for waitUntilZero().
 */
#include "base/task_count.hpp"

#include "base/log.hpp"

namespace ostrivo {

void TaskCount::add(int step) {
  std::lock_guard lock(mutex_);
  count_ += step;
  // The log text keeps its historical wording.
  logf("thread count=%d", count_);
  if (count_ <= 0) zero_.notify_all();
}

void TaskCount::enter() { add(1); }

void TaskCount::leave() { add(-1); }

int TaskCount::current() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool TaskCount::waitUntilZero(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a count already at zero returns at once.
  return zero_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

TaskCount& runningTasks() {
  static TaskCount tasks;
  return tasks;
}

}  // namespace ostrivo
