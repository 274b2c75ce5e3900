#include "net/network_loops.hpp"

#include <algorithm>

#include "platform/cpus.hpp"

namespace ostrivo {

NetworkLoops::NetworkLoops(std::size_t count) {
  if (count == 0) count = usableCpus();
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each loop: the loop needs no locks of its own.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

void NetworkLoops::start() {
  for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
  // The threads live until the process ends (it ends with _exit).
  for (auto& thread : threads_) thread.detach();
}

std::vector<asio::io_context*> NetworkLoops::loops() const {
  std::vector<asio::io_context*> out;
  for (const auto& context : contexts_) out.push_back(context.get());
  return out;
}

}  // namespace ostrivo
