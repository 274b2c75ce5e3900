// The budget of descriptors shared by every listener: connections of every
// kind and the files that answers and uploads hold open, counted per client;
// the connection as the listeners and the budget see it, and its time limits.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "net/client_key.hpp"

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

// The least a request body or an answer must move, averaged over a window:
// a trickle that renews the time limits with a byte now and then is cut.
struct MinimumRate {
  std::uint64_t bytesPerSecond = 500;        // key `min_transfer_rate`; 0: no minimum
  std::chrono::milliseconds window{30000};   // key `min_transfer_window`
};

// What one client (see ClientKey) may hold at once. The defaults leave room
// for an office behind one NAT address: a browser opens 6 connections per
// host, a page of large pictures over HTTP/2 asks for them all at once, and
// every tab keeps its push channel and its preview stream.
struct PerClientLimits {
  std::uint64_t connections = 1024;  // key `client_max_connections`: of every kind
  std::uint64_t webSockets = 512;    // key `client_max_websockets`
  std::uint64_t eventStreams = 512;  // key `client_max_event_streams`
  std::uint64_t fileStreams = 256;   // key `client_max_file_streams`: answers and uploads holding a file
};

// The open-file limit less what the process holds already (`heldAlready`:
// the loops' own descriptors, the listening sockets, the log, the watcher)
// and a reserve for the database and what opens later, which must still
// open while the budget is spent, and for the evicted connections still
// closing (ConnectionBudget::kClosingAllowance).
std::uint64_t defaultMaxConnections(std::uint64_t openFileLimit, std::uint64_t heldAlready = 0);

// A connection as the listener and the budget see it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection when it waits for a request; later otherwise.
  virtual void closeIfIdle() = 0;
  // Closes the connection now: a newcomer needs its place.
  virtual void evict() = 0;

 private:
  friend class ConnectionBudget;
  // Set, without the budget's lock, when a request begins: the budget passes
  // the connection over while it stays in the waiting list, and takes it out
  // of the list when it meets it there (see ConnectionBudget::setWaiting).
  std::atomic<bool> busy_{false};
  // Whether the connection is in its client's waiting list (changed under
  // the budget's lock): one that waits again while it is there takes no lock.
  std::atomic<bool> listed_{false};
  // The budget's count of waits when the connection last began to wait: its
  // place in the list is corrected by it when an eviction meets it.
  std::atomic<std::uint64_t> waitingSince_{0};
};

class ConnectionBudget;

// What a place in the budget is held for. Connections hold a descriptor
// each, as do files; an event stream of HTTP/2 is a stream on a connection
// that is counted already, so it counts towards its client's limit only.
enum class Holding { Connection, WebSocket, EventStream, File, SharedEventStream };

// A place held for a file or an HTTP/2 event stream; given back when it goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BudgetHold&& other) noexcept { *this = std::move(other); }
  BudgetHold& operator=(BudgetHold&& other) noexcept;
  ~BudgetHold() { release(); }
  explicit operator bool() const { return static_cast<bool>(budget_); }
  void release();

 private:
  friend class ConnectionBudget;
  BudgetHold(std::shared_ptr<ConnectionBudget> budget, ClientKey client, Holding holding)
      : budget_(std::move(budget)), client_(client), holding_(holding) {}
  std::shared_ptr<ConnectionBudget> budget_;
  ClientKey client_;
  Holding holding_ = Holding::File;
};

// A connection's place in the budget on its way from the session that read
// the upgrade to the protocol that takes the connection over; the place is
// given back when this goes, unless the new owner took it.
class BudgetPlace {
 public:
  BudgetPlace() = default;
  BudgetPlace(std::shared_ptr<ConnectionBudget> budget, Connection* holder)
      : budget_(std::move(budget)), holder_(holder) {}
  BudgetPlace(BudgetPlace&& other) noexcept
      : budget_(std::move(other.budget_)), holder_(std::exchange(other.holder_, nullptr)) {}
  BudgetPlace& operator=(BudgetPlace&& other) noexcept;
  ~BudgetPlace() { release(); }
  // `to` holds the place from now on, counted as `holding`; false when its
  // client holds as many of that kind as it may (or the place was lost to
  // an eviction meanwhile). Without a budget, always true.
  bool takeBy(const std::shared_ptr<Connection>& to, Holding holding);
  void release();

 private:
  std::shared_ptr<ConnectionBudget> budget_;
  Connection* holder_ = nullptr;
};

// The descriptors of every listener's connections and of the files their
// answers hold, against one limit, so that descriptors remain for the
// database and the watcher; and what each client holds, against its own
// limits. A flood must not lock out a new client: when room is needed, the
// client holding the most descriptors gives up a waiting connection first
// (waiting for a request head, idling between requests, a WebSocket client,
// a stream of events: the one waiting longest). A connection busy with a
// request is evicted only when none waits and its client holds more than
// half the budget (and is not the one asking); one too slow to count as
// busy ends by the minimum rate.
//
// An evicted connection closes on its own loop, a moment later: its
// descriptor stays counted until it has gone (leave), and the newcomer it
// made room for is counted at once. So the descriptors open may pass the
// limit by the closes on their way, never by more than `closingAllowance`
// (part of the reserve defaultMaxConnections keeps); past that, newcomers
// are refused and the listeners leave connections in the kernel's queue
// (acceptsNow) until the closes have landed.
class ConnectionBudget : public std::enable_shared_from_this<ConnectionBudget> {
 public:
  static constexpr std::uint64_t kClosingAllowance = 32;
  explicit ConnectionBudget(std::uint64_t limit, PerClientLimits perClient = {},
                            std::uint64_t closingAllowance = kClosingAllowance)
      : limit_(limit), closingAllowance_(closingAllowance), perClient_(perClient) {}
  // Counts a connection in, waiting for its first request head. False, and
  // not counted, when no room can be made: the budget is spent and no
  // waiting connection can go, or the client is at its limit and none of
  // its own connections waits.
  bool admit(const std::shared_ptr<Connection>& connection, ClientKey client = {});
  // The connection has gone, its descriptor with it (an evicted one too).
  // Idempotent.
  void leave(Connection* connection);
  // Whether a listener may take another connection now: false while the
  // closes on their way fill the allowance.
  bool acceptsNow() const;
  // A connection waits for a request head (from now on) or works on one.
  void setWaiting(Connection* connection, bool waiting);
  // The place of `from` goes to `to` (a connection taken over by another
  // protocol), now held as `holding` (WebSocket, EventStream). False when
  // the client holds as many of that kind as it may: `from` keeps its place.
  bool moveTo(Connection* from, const std::shared_ptr<Connection>& to, Holding holding);
  // Whether the connection's client may hold one more of `holding`.
  bool mayHold(Connection* connection, Holding holding);
  // A place for a file an answer or an upload holds open, or for an HTTP/2
  // stream of events; empty when the client holds as many as it may, or
  // when the budget is spent and no room can be made.
  BudgetHold hold(ClientKey client, Holding holding);

  std::size_t open();  // descriptors counted, those still closing too
  // What a client holds now, for tests and the status page.
  struct Counts {
    std::uint64_t descriptors = 0, connections = 0, webSockets = 0, eventStreams = 0, fileStreams = 0;
  };
  Counts countsOf(ClientKey client);
  const PerClientLimits& perClient() const { return perClient_; }

 private:
  friend class BudgetHold;
  struct Account;
  // The waiting connections form lists, longest waiting first, one per
  // client: one that starts waiting joins at the end, so the lists stay in
  // order without a clock reading or an allocation per request. One that
  // became busy stays in its list, marked, until an eviction passes it: a
  // request's start takes no lock. Nor does its end while the connection is
  // still in the list: it notes when it began to wait again, and an eviction
  // that meets it at the head of the list moves it back to that place first.
  struct Entry {
    std::weak_ptr<Connection> connection;
    Connection* key = nullptr;
    Account* account = nullptr;
    ClientKey client;
    Holding holding = Holding::Connection;
    Entry* previous = nullptr;  // of the client's waiting ones
    Entry* next = nullptr;
    bool waiting = false;
    // Evicted and closing: out of its client's account (null), its
    // descriptor still counted until it leaves.
    bool closing = false;
    std::uint64_t placed = 0;  // the count of waits it is in the list by
  };
  struct Account {
    Counts counts;
    Entry* oldestWaiting = nullptr;
    Entry* newestWaiting = nullptr;
  };
  void startWaiting(Entry& entry);
  void stopWaiting(Entry& entry);
  void unlink(Entry& entry);
  // Moves a listed entry to its place among the client's by `since`.
  void replace(Entry& entry, std::uint64_t since);
  // The client's connection waiting longest; the busy ones met on the way
  // leave the list.
  Entry* oldestWaiting(Account& account);
  std::uint64_t& countOf(Account& account, Holding holding);
  std::uint64_t limitOf(Holding holding) const;
  // Takes out the waiting connection that must make room: the client's own
  // when `within` is set, the heaviest client's otherwise; `found` is false
  // when none waits. The connection is null when it is ending anyway. The
  // account `keep` stays even when it holds nothing any more.
  std::shared_ptr<Connection> takeOutForRoom(Account* within, const Account* keep, bool& found);
  Entry* busyOfTheGreedy(const Account* asking, Account*& from);
  void count(Account& account, Holding holding, int by);
  void countForClient(Account& account, Holding holding, int by);
  void countDescriptor(int by);
  // The descriptors not on their way out have reached the limit.
  bool spent() const { return descriptors_ - closing_ >= limit_; }
  // The closes on their way fill the allowance: nothing more may open.
  bool overflowing() const { return descriptors_ >= limit_ + closingAllowance_; }
  void forget(ClientKey client, Account& account);
  void release(ClientKey client, Holding holding);

  std::mutex mutex_;
  std::uint64_t limit_;
  std::uint64_t closingAllowance_;
  PerClientLimits perClient_;
  std::uint64_t descriptors_ = 0;
  std::uint64_t closing_ = 0;  // of descriptors_: evicted connections not gone yet
  std::atomic<bool> overflowingNow_{false};  // overflowing(), for acceptsNow
  // Counts every start of a wait, for the order of the waiting lists.
  std::atomic<std::uint64_t> waits_{0};
  // Their elements stay where they are while others come and go.
  std::unordered_map<Connection*, Entry> entries_;
  std::unordered_map<ClientKey, Account> accounts_;
};

}  // namespace ostrivo
