// Threads for work that may block (database calls, long disk work), so the
// networking threads never wait on it.
#pragma once
#include <functional>
#include <vector>

#include "prelude.hpp"

namespace ostrivo {
struct SettingDeclaration;  // base/settings.hpp

// Requests that wait on MariaDB hold a thread each for the statement's round
// trip: the pool must be larger than the clients that wait at once.
constexpr std::size_t kDefaultWorkerThreads = 8;
// Before the first use of the pool (at start, from the settings).
void setWorkerThreads(std::size_t count);
// `worker_threads`: the pool's size, as a row of the settings' table.
std::vector<SettingDeclaration> workerPoolSettingRows();
asio::thread_pool& workerPool();

// `work` as a task that runs on the pool, unless its run before has not
// ended yet: work the clock repeats while it waits on something slow (a
// database that does not answer) never piles up, and never holds the clock.
std::function<void()> onWorkersOneAtATime(std::function<void()> work);
}
