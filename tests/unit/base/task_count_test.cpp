// The task count that shutdown waits on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/task_count.hpp"

using namespace ostrivo;

// Drives a shared counter through enter and leave and checks what a bounded wait reports: true
// once the count is zero, false when the time runs out first. The last case has two tasks leave on
// another thread while the test thread waits.
TEST(TaskCount, WaitEndsAtOnceWithoutTasks) {
  TaskCount tasks;
  EXPECT_EQ(tasks.current(), 0);
  EXPECT_TRUE(tasks.waitUntilZero(std::chrono::seconds(0)));
  tasks.enter();
  tasks.leave();
  EXPECT_TRUE(tasks.waitUntilZero(std::chrono::seconds(0)));
}

TEST(TaskCount, WaitTimesOutWhileATaskRuns) {
  TaskCount tasks;
  tasks.enter();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tasks.waitUntilZero(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(tasks.current(), 1);
  tasks.leave();
}

TEST(TaskCount, WaitWakesWhenTheLastTaskLeaves) {
  TaskCount tasks;
  tasks.enter();
  tasks.enter();
  // The leaves are 50 ms apart, so a wait that ended at the first one would find a count of 1
  // below.
  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tasks.leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tasks.leave();
  });
  auto started = std::chrono::steady_clock::now();
  // Woken by the last leave, long before the wait would give up.
  EXPECT_TRUE(tasks.waitUntilZero(std::chrono::seconds(60)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(tasks.current(), 0);
  leaver.join();
}
