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
#include <vector>

#include "net/connection_budget.hpp"
#include "http/router.hpp"
#include "base/settings.hpp"

namespace ostrivo {

class ReadGraceSweep;  // http_server.cpp

struct ServerOptions {
  std::string name;  // "http" or "https", used in the log lines
  unsigned short port = 0;
  ssl::context* tls = nullptr;  // null for plain HTTP
  std::uint64_t bodyLimit = 524288000;
  ConnectionTimeouts timeouts;
  std::shared_ptr<ConnectionBudget> budget;  // null: no limit
  // HTTPS only: clients that choose "h2" are served over HTTP/2, with at
  // most this many streams at once per connection.
  bool http2 = false;
  std::uint32_t http2MaxStreams = 100;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Every loop accepts from the one listening socket, and a connection runs
  // on the loop that accepted it.
  HttpServer(std::vector<asio::io_context*> loops, const Router& router, ServerOptions options);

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
  // The sweep that ends the read graces of the connections on the loop of
  // `executor`.
  ReadGraceSweep& readGraceSweep(const asio::any_io_executor& executor);

 private:
  void accept(tcp::acceptor& acceptor);
  // Runs when a loop stops accepting; the last one finishes the server task.
  void acceptorDone(const std::string& error);
  void finish(const std::string& error);
  void serve(tcp::socket socket, const tcp::endpoint& peer);

  const Router& router_;
  ServerOptions options_;
  // One per loop, each its own listening socket on the port.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<ReadGraceSweep>> readGraceSweeps_;  // one per loop too
  std::atomic<std::size_t> acceptorsRunning_{0};
  std::mutex mutex_;
  std::map<Connection*, std::weak_ptr<Connection>> connections_;
  std::condition_variable changed_;  // a connection left or the listener finished
  std::atomic<bool> stopping_{false};
  bool finished_ = false;
};

}  // namespace ostrivo
