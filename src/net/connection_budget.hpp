// The budget of open HTTP connections shared by every listener, the
// connection as the listeners and the budget see it, and its time limits.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ostrivo {

// Time limits of an HTTP connection; the keys give seconds.
struct ConnectionTimeouts {
  using ms = std::chrono::milliseconds;
  ms header{60000};        // key `header_timeout`: the whole request head
  ms idle{75000};          // key `idle_timeout`: a kept-alive connection between requests
  ms body{60000};          // key `body_timeout`: a request body without progress
  ms send{60000};          // key `send_timeout`: a response the client does not read
  ms tlsHandshake{10000};  // key `tls_handshake_timeout`
};

// The open-file limit less a reserve for files, the database and the watcher,
// which must still open while the connections are at their budget.
std::uint64_t defaultMaxConnections(std::uint64_t openFileLimit);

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
  // The waiting connections form a list, longest waiting first: one that
  // starts waiting joins at the end, so the list stays in order without a
  // clock reading or an allocation per request.
  struct Entry {
    std::weak_ptr<Connection> connection;
    Connection* key = nullptr;
    Entry* previous = nullptr;
    Entry* next = nullptr;
    bool waiting = false;
  };
  void startWaiting(Entry& entry);
  void stopWaiting(Entry& entry);

  std::mutex mutex_;
  std::uint64_t limit_;
  // Its elements stay where they are while others come and go.
  std::unordered_map<Connection*, Entry> entries_;
  Entry* oldestWaiting_ = nullptr;
  Entry* newestWaiting_ = nullptr;
};

}  // namespace ostrivo
