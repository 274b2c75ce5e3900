/*
 * Offers one process-wide thread pool and a wrapper that keeps a job from overlapping itself.
 */
#include "base/worker_pool.hpp"

#include <atomic>
#include <memory>

#include "base/settings.hpp"

namespace ostrivo {
namespace {
std::size_t poolSize = kDefaultWorkerThreads;
}

void setWorkerThreads(std::size_t count) { poolSize = count; }

std::vector<SettingDeclaration> workerPoolSettingRows() { return {{"worker_threads", SettingKind::Count, {}, 1024}}; }

asio::thread_pool& workerPool() {
  // Built on the first call, so setWorkerThreads() has no effect after that.
  static asio::thread_pool pool(poolSize);
  return pool;
}

std::function<void()> onWorkersOneAtATime(std::function<void()> work) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [running, work = std::move(work)] {
    // A call while the job is queued or running is dropped, not postponed. Copies of the function
    // share the flag.
    if (running->exchange(true)) return;
    asio::post(workerPool(), [running, work] {
      work();
      running->store(false);
    });
  };
}
}  // namespace ostrivo
