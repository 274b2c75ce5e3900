// Threads for work that may block (database calls, long disk work), so the
// networking threads never wait on it.
#pragma once
#include "prelude.hpp"

namespace ostrivo {
asio::thread_pool& workerPool();
}
