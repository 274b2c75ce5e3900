// A listening port and the connections it accepted: one listening socket
// per loop (SO_REUSEPORT), the registry of its open connections for the
// budget and for shutdown, and the read-grace sweeps of its loops. It knows
// no protocol: what serves an accepted socket is the caller's.
#pragma once
#include "prelude.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "net/address_ranges.hpp"
#include "net/connection_budget.hpp"
#include "net/read_grace.hpp"

namespace ostrivo {

struct ListenerOptions {
  std::string name;  // "http" or "https", used in the log lines
  unsigned short port = 0;
  // The IP address to listen on ("127.0.0.1", "::1"); empty: every address.
  std::string address;
  ConnectionTimeouts timeouts;
  MinimumRate minimumRate;
  std::shared_ptr<ConnectionBudget> budget;  // null: no limit
  // The balancers (`proxy_protocol`) whose connections begin with a PROXY
  // protocol header naming the client; null or empty: none.
  std::shared_ptr<const AddressRanges> proxyFrom;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Serves an accepted socket; runs on the loop that accepted it, where the
  // connection stays. `remote` is the peer's address as logged, or the
  // client's that a balancer's PROXY protocol header named.
  using Serve = std::function<void(const std::shared_ptr<Listener>& listener, tcp::socket socket, std::string remote)>;

  // Every loop accepts from the one listening port, and a connection runs
  // on the loop that accepted it. `endGrace` ends the read grace of this
  // listener's kind of connection.
  Listener(std::vector<asio::io_context*> loops, ListenerOptions options, ReadGraceSweep::EndGrace endGrace,
           Serve serve);

  // The listener task: counts itself, listens, accepts until shut down.
  // The error when the port cannot be had (the task has ended then, saying
  // nothing: what the error means is the caller's to say).
  beast::error_code start();
  // Stops listening, closes idle connections (and each active one once it
  // idles) and waits until the listener has finished and the last connection
  // has left, or the deadline. Returns an error text, empty when all ended in
  // time.
  std::string shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections register while they run, counted in the budget for the
  // client at `remote` (the address as logged, see clientKeyOf). False when
  // the budget refuses the connection.
  bool add(const std::shared_ptr<Connection>& connection, std::string_view remote);
  void remove(Connection* connection);
  // A connection taken over by another protocol leaves the listener, which
  // no longer waits for it, and hands its place in the budget to the
  // protocol that takes it.
  BudgetPlace handOver(Connection* connection);
  // The connections open now (those taken over have left).
  std::size_t openConnections();
  // Whether the connection waits for a request head, for the budget.
  void setWaiting(Connection* connection, bool waiting);

  const ListenerOptions& options() const { return options_; }
  const ConnectionTimeouts& timeouts() const { return options_.timeouts; }
  const MinimumRate& minimumRate() const { return options_.minimumRate; }
  const std::shared_ptr<ConnectionBudget>& budget() const { return options_.budget; }
  // The sweep that ends the read graces of the connections on the loop of
  // `executor`.
  ReadGraceSweep& readGraceSweep(const asio::any_io_executor& executor);

 private:
  void accept(tcp::acceptor& acceptor);
  // Takes the connections that wait, then waits for more.
  void acceptWaiting(tcp::acceptor& acceptor);
  // After a failed accept (too many open files): waits a little first.
  void acceptLater(tcp::acceptor& acceptor, std::chrono::milliseconds after);
  // Runs when a loop stops accepting; the last one finishes the listener task.
  void acceptorDone(const std::string& error);
  void finish(const std::string& error);
  // Closes what start opened and ends the task; returns ec.
  beast::error_code stopStarting(beast::error_code ec);
  void serve(tcp::socket socket, const tcp::endpoint& peer);

  ListenerOptions options_;
  Serve serve_;
  // One per loop, each its own listening socket on the port.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<ReadGraceSweep>> readGraceSweeps_;  // one per loop too
  std::atomic<std::size_t> acceptorsRunning_{0};
  std::mutex mutex_;
  std::map<Connection*, std::weak_ptr<Connection>> connections_;
  std::condition_variable changed_;  // a connection left or the listener finished
  std::atomic<bool> stopping_{false};
  // An accept failed and none has succeeded since: logged once per spell.
  std::atomic<bool> acceptFailing_{false};
  bool finished_ = false;
};

}  // namespace ostrivo
