// The HTTP and HTTPS listeners. Both hand every request to the one router.
#pragma once
#include "prelude.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/connection_budget.hpp"
#include "server/router.hpp"
#include "server/settings.hpp"

namespace ostrivo {

struct ServerOptions {
  std::string name;  // "http" or "https", used in the log lines
  unsigned short port = 0;
  ssl::context* tls = nullptr;  // null for plain HTTP
  std::uint64_t bodyLimit = 524288000;
  ConnectionTimeouts timeouts;
  std::shared_ptr<ConnectionBudget> budget;  // null: no limit
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Connections run on `io`; the listening socket on `acceptIo`, which one
  // thread of its own runs.
  HttpServer(asio::io_context& io, asio::io_context& acceptIo, const Router& router, ServerOptions options);

  // The server task: counts itself, listens, accepts until shut down.
  void start();
  // Stops listening, closes idle connections (and each active one once it
  // idles) and waits until the listener has finished and the last connection
  // has left, or the deadline. Returns an error text, empty when all ended in
  // time.
  std::string shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections register while they run; a connection taken over by
  // another protocol leaves (the budget too) and is not waited for. False
  // when the budget refuses the connection.
  bool add(const std::shared_ptr<Connection>& connection);
  void remove(Connection* connection);
  // The HTTP connections open now (WebSocket connections have left).
  std::size_t openConnections();
  // Whether the connection waits for a request head, for the budget.
  void setWaiting(Connection* connection, bool waiting);

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return options_; }

 private:
  void accept();
  void finish(const std::string& error);

  asio::io_context& io_;
  const Router& router_;
  ServerOptions options_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::map<Connection*, std::weak_ptr<Connection>> connections_;
  std::condition_variable changed_;  // a connection left or the listener finished
  std::atomic<bool> stopping_{false};
  bool finished_ = false;
};

}  // namespace ostrivo
