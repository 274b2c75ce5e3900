#include "server/worker_pool.hpp"

namespace ostrivo {
asio::thread_pool& workerPool() {
  static asio::thread_pool pool(8);
  return pool;
}
}  // namespace ostrivo
