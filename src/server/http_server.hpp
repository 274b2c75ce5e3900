// The HTTP and HTTPS listeners. Both hand every request to the one router.
#pragma once
#include "prelude.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "server/router.hpp"
#include "server/settings.hpp"

namespace ostrivo {

// A connection as the listener sees it during shutdown.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection when it waits for a request; later otherwise.
  virtual void closeIfIdle() = 0;
  // Closes the connection now: a newcomer needs its place.
  virtual void evict() = 0;
};

// The open HTTP connections of every listener against one limit, so that
// descriptors remain for files, the database and the watcher. A flood of
// silent or idle connections must not lock out a new client: at the limit
// the connection that has waited longest for a request head (or idled
// longest between requests) makes room. Connections busy with a request
// are never evicted.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::uint64_t limit) : limit_(limit) {}
  // Counts a connection in, waiting for its first request head. False, and
  // not counted, when the budget is spent and every connection is busy.
  bool admit(const std::shared_ptr<Connection>& connection);
  // Idempotent; an evicted connection has already left.
  void leave(Connection* connection);
  // A connection waits for a request head (from now on) or works on one.
  void setWaiting(Connection* connection, bool waiting);
  std::size_t open();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<Connection> connection;
    Clock::time_point waitingSince;
    bool waiting = false;
  };
  std::mutex mutex_;
  std::uint64_t limit_;
  std::unordered_map<Connection*, Entry> entries_;
  std::set<std::pair<Clock::time_point, Connection*>> waiting_;  // oldest first
};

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
