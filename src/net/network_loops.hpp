// The networking threads: each runs an event loop of its own, and a
// connection stays on the loop that accepted it until it closes, so serving
// it needs no hand-over or wake-up between threads.
#pragma once
#include "prelude.hpp"

#include <memory>
#include <thread>
#include <vector>

namespace ostrivo {

class NetworkLoops {
 public:
  // `count` loops; 0: one per CPU this process may use (usableCpus: its
  // affinity mask, capped by its cgroup's CPU quota).
  explicit NetworkLoops(std::size_t count);
  NetworkLoops(const NetworkLoops&) = delete;
  NetworkLoops& operator=(const NetworkLoops&) = delete;

  // Each loop on a thread of its own, until the process ends.
  void start();
  std::vector<asio::io_context*> loops() const;
  asio::io_context& first() { return *contexts_.front(); }
  std::size_t size() const { return contexts_.size(); }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrivo
