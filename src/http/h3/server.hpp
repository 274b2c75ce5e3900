// HTTP/3 on the HTTPS port's UDP side: the engine that takes every loop's
// datagrams, keeps each connection on the loop that owns its connection
// ids, and serves its requests through the same router as HTTP/1.1 and h2.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/request_steps.hpp"
#include "http/router.hpp"
#include "net/connection_budget.hpp"

namespace ostrivo {

struct Http3Options {
  std::string address;  // the IP address to listen on; empty: every address
  unsigned short port = 0;
  std::uint64_t bodyLimit = kRequestBodyLimit;
  std::uint32_t maxStreams = 100;  // requests at once per connection
  ConnectionTimeouts timeouts;
  MinimumRate minimumRate;  // of request bodies and of answers
  std::shared_ptr<ConnectionBudget> budget;  // null: no limit
  // Connections whose handshake is not done, per loop, past which a new
  // client must prove its address first (Retry).
  std::size_t retryAfterHalfOpen = 64;
};

class Http3Server {
 public:
  Http3Server(std::vector<asio::io_context*> loops, const Router& router, Http3Options options);
  ~Http3Server();
  // Binds the UDP sockets; the bind's error otherwise.
  beast::error_code start();
  // GOAWAY to every connection; an idle one closes at once (CONNECTION_CLOSE),
  // a busy one once its streams are done, or at the deadline. Returns an
  // error text, empty when all ended in time.
  std::string shutdown(std::chrono::steady_clock::time_point deadline);
  std::size_t openConnections() const;

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace ostrivo
