/*
 * Builds one shared thread pool on first use; setWorkerThreads counts only before that.
 */
#include "server/worker_pool.hpp"

namespace ostrivo {
namespace {
std::size_t poolSize = kDefaultWorkerThreads;
}

void setWorkerThreads(std::size_t count) { poolSize = count; }

asio::thread_pool& workerPool() {
  static asio::thread_pool pool(poolSize);
  return pool;
}
}  // namespace ostrivo
