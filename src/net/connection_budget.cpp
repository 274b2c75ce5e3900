#include "net/connection_budget.hpp"

#include <algorithm>
#include <vector>

namespace ostrivo {

std::uint64_t defaultMaxConnections(std::uint64_t openFileLimit, std::uint64_t heldAlready) {
  std::uint64_t reserve = std::max<std::uint64_t>(2 * ConnectionBudget::kClosingAllowance, openFileLimit / 8);
  std::uint64_t available = openFileLimit - std::min(openFileLimit, heldAlready);
  if (available <= reserve) return std::max<std::uint64_t>(1, available / 2);
  return available - reserve;
}

BudgetHold& BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this == &other) return *this;
  release();
  budget_ = std::move(other.budget_);
  client_ = other.client_;
  holding_ = other.holding_;
  return *this;
}

void BudgetHold::release() {
  if (auto budget = std::move(budget_)) budget->release(client_, holding_);
}

BudgetPlace& BudgetPlace::operator=(BudgetPlace&& other) noexcept {
  if (this == &other) return *this;
  release();
  budget_ = std::move(other.budget_);
  holder_ = std::exchange(other.holder_, nullptr);
  return *this;
}

bool BudgetPlace::takeBy(const std::shared_ptr<Connection>& to, Holding holding) {
  if (!budget_) return true;
  if (!holder_ || !budget_->moveTo(holder_, to, holding)) return false;
  holder_ = to.get();
  return true;
}

void BudgetPlace::release() {
  if (budget_ && holder_) budget_->leave(holder_);
  budget_.reset();
  holder_ = nullptr;
}

namespace {

bool holdsDescriptor(Holding holding) { return holding != Holding::SharedEventStream; }
bool isConnection(Holding holding) {
  return holding == Holding::Connection || holding == Holding::WebSocket || holding == Holding::EventStream;
}

}  // namespace

std::uint64_t& ConnectionBudget::countOf(Account& account, Holding holding) {
  switch (holding) {
    case Holding::WebSocket: return account.counts.webSockets;
    case Holding::EventStream:
    case Holding::SharedEventStream: return account.counts.eventStreams;
    case Holding::File: return account.counts.fileStreams;
    case Holding::Connection: break;
  }
  return account.counts.connections;
}

std::uint64_t ConnectionBudget::limitOf(Holding holding) const {
  switch (holding) {
    case Holding::WebSocket: return perClient_.webSockets;
    case Holding::EventStream:
    case Holding::SharedEventStream: return perClient_.eventStreams;
    case Holding::File: return perClient_.fileStreams;
    case Holding::Connection: break;
  }
  return perClient_.connections;
}

namespace {

void step(std::uint64_t& n, int by) { n = by > 0 ? n + 1 : n - std::min<std::uint64_t>(n, 1); }

}  // namespace

// Every connection counts as one of the client's connections; a WebSocket
// client or a stream of events counts under its kind besides.
void ConnectionBudget::count(Account& account, Holding holding, int by) {
  countForClient(account, holding, by);
  if (holdsDescriptor(holding)) countDescriptor(by);
}

void ConnectionBudget::countDescriptor(int by) {
  step(descriptors_, by);
  overflowingNow_.store(overflowing(), std::memory_order_relaxed);
}

void ConnectionBudget::countForClient(Account& account, Holding holding, int by) {
  if (isConnection(holding)) step(account.counts.connections, by);
  if (holding != Holding::Connection) step(countOf(account, holding), by);
  if (holdsDescriptor(holding)) step(account.counts.descriptors, by);
}

void ConnectionBudget::forget(ClientKey client, Account& account) {
  const Counts& c = account.counts;
  if (c.connections == 0 && c.fileStreams == 0 && c.eventStreams == 0 && c.webSockets == 0 && !account.oldestWaiting)
    accounts_.erase(client);
}

std::shared_ptr<Connection> ConnectionBudget::takeOutForRoom(Account* within, const Account* keep, bool& found) {
  Account* from = within;
  if (!from) {
    // The heaviest client that has a waiting connection; a scan over the
    // clients, made only when the budget is spent.
    for (auto& [key, account] : accounts_)
      if (oldestWaiting(account) && (!from || account.counts.descriptors > from->counts.descriptors)) from = &account;
  }
  Entry* chosen = from ? oldestWaiting(*from) : nullptr;
  if (!chosen && !within) chosen = busyOfTheGreedy(keep, from);
  found = chosen != nullptr;
  if (!found) return nullptr;
  Entry& oldest = *chosen;
  stopWaiting(oldest);
  auto evicted = oldest.connection.lock();  // null when it is ending anyway
  ClientKey client = oldest.client;
  // The client's place is free now; the descriptor is until it has closed.
  countForClient(*from, oldest.holding, -1);
  if (holdsDescriptor(oldest.holding)) {
    oldest.closing = true;
    oldest.account = nullptr;
    ++closing_;
  } else {
    entries_.erase(oldest.key);
  }
  if (from != keep) forget(client, *from);
  return evicted;
}

// No connection waits: a client that holds more than half the budget, and
// is not the one asking, gives up a busy connection of its own. Its
// requests cannot be told from a flood's that keeps every connection busy
// with a trickle until the minimum rate ends it.
ConnectionBudget::Entry* ConnectionBudget::busyOfTheGreedy(const Account* asking, Account*& from) {
  from = nullptr;
  for (auto& [key, account] : accounts_)
    if (!from || account.counts.descriptors > from->counts.descriptors) from = &account;
  if (!from || from == asking || from->counts.descriptors * 2 <= limit_) return nullptr;
  for (auto& [key, entry] : entries_)
    if (entry.account == from) return &entry;
  return nullptr;
}

bool ConnectionBudget::admit(const std::shared_ptr<Connection>& connection, ClientKey client) {
  std::vector<std::shared_ptr<Connection>> evicted;
  bool admitted = true;
  {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[client];
    admitted = !overflowing();
    // The client's own limit first: its own waiting connection makes room.
    if (admitted && account.counts.connections >= perClient_.connections)
      evicted.push_back(takeOutForRoom(&account, &account, admitted));
    if (admitted && spent()) evicted.push_back(takeOutForRoom(nullptr, &account, admitted));
    if (admitted) {
      Entry& entry = entries_[connection.get()];
      entry.connection = connection;
      entry.key = connection.get();
      entry.account = &account;
      entry.client = client;
      entry.holding = Holding::Connection;
      count(account, Holding::Connection, +1);
      startWaiting(entry);
    } else {
      forget(client, account);
    }
  }
  // What was taken out has left the budget: it is told to close even when
  // the newcomer is refused after all.
  for (auto& each : evicted)
    if (each) each->evict();
  return admitted;
}

void ConnectionBudget::leave(Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.closing) {
    step(closing_, -1);
    countDescriptor(-1);
    entries_.erase(it);
    return;
  }
  Account& account = *entry.account;
  stopWaiting(entry);
  count(account, entry.holding, -1);
  ClientKey client = entry.client;
  entries_.erase(it);
  forget(client, account);
}

bool ConnectionBudget::acceptsNow() const {
  // Read on every accept, without the lock: a stale answer lets one more
  // connection in, which admit then refuses.
  return !overflowingNow_.load(std::memory_order_relaxed);
}

void ConnectionBudget::setWaiting(Connection* connection, bool waiting) {
  // Twice per request, neither under the lock while the connection stays in
  // its list: the start of one only marks the connection, the eviction that
  // meets it in the list passes it over; its end notes when the wait began.
  if (!waiting) {
    connection->busy_.store(true, std::memory_order_relaxed);
    return;
  }
  connection->waitingSince_.store(waits_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Against an eviction taking the busy connection out of its list at the
  // same time (oldestWaiting): it unlists before it looks at busy_, this
  // clears busy_ before it looks at listed_, so at least one of the two sees
  // the other's store and the connection cannot end up out of the list while
  // it waits.
  connection->busy_.store(false, std::memory_order_seq_cst);
  if (connection->listed_.load(std::memory_order_seq_cst)) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end() || it->second.closing || it->second.waiting) return;
  startWaiting(it->second);
}

bool ConnectionBudget::moveTo(Connection* from, const std::shared_ptr<Connection>& to, Holding holding) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(from);
  if (it == entries_.end() || it->second.closing) return false;
  Account& account = *it->second.account;
  if (countOf(account, holding) >= limitOf(holding)) return false;
  Entry moved = it->second;
  stopWaiting(it->second);
  entries_.erase(it);
  count(account, moved.holding, -1);
  Entry& entry = entries_[to.get()];
  entry.connection = to;
  entry.key = to.get();
  entry.account = &account;
  entry.client = moved.client;
  entry.holding = holding;
  count(account, holding, +1);
  // A WebSocket client or a stream of events waits on the client: it is
  // evictable like an idle connection.
  startWaiting(entry);
  return true;
}

bool ConnectionBudget::mayHold(Connection* connection, Holding holding) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  return it != entries_.end() && !it->second.closing && countOf(*it->second.account, holding) < limitOf(holding);
}

BudgetHold ConnectionBudget::hold(ClientKey client, Holding holding) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[client];
    if (countOf(account, holding) >= limitOf(holding)) {
      forget(client, account);
      return {};
    }
    if (holdsDescriptor(holding) && overflowing()) {
      forget(client, account);
      return {};
    }
    if (holdsDescriptor(holding) && spent()) {
      bool found = false;
      evicted = takeOutForRoom(nullptr, &account, found);
      if (!found) {
        forget(client, account);
        return {};
      }
    }
    count(account, holding, +1);
  }
  if (evicted) evicted->evict();
  return BudgetHold(shared_from_this(), client, holding);
}

void ConnectionBudget::release(ClientKey client, Holding holding) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(client);
  if (it == accounts_.end()) return;
  count(it->second, holding, -1);
  forget(client, it->second);
}

std::size_t ConnectionBudget::open() {
  std::lock_guard lock(mutex_);
  return descriptors_;
}

ConnectionBudget::Counts ConnectionBudget::countsOf(ClientKey client) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(client);
  return it == accounts_.end() ? Counts{} : it->second.counts;
}

void ConnectionBudget::startWaiting(Entry& entry) {
  Account& account = *entry.account;
  // Under the lock: later than every count an entry is placed by.
  std::uint64_t now = waits_.fetch_add(1, std::memory_order_relaxed) + 1;
  entry.key->waitingSince_.store(now, std::memory_order_relaxed);
  entry.placed = now;
  entry.waiting = true;
  entry.previous = account.newestWaiting;
  entry.next = nullptr;
  (account.newestWaiting ? account.newestWaiting->next : account.oldestWaiting) = &entry;
  account.newestWaiting = &entry;
  entry.key->listed_.store(true, std::memory_order_seq_cst);
}

void ConnectionBudget::replace(Entry& entry, std::uint64_t since) {
  Account& account = *entry.account;
  unlink(entry);
  // From the newest: one that waited again a moment ago belongs near there.
  Entry* before = account.newestWaiting;
  while (before && before->placed > since) before = before->previous;
  entry.placed = since;
  entry.waiting = true;
  entry.previous = before;
  entry.next = before ? before->next : account.oldestWaiting;
  (before ? before->next : account.oldestWaiting) = &entry;
  (entry.next ? entry.next->previous : account.newestWaiting) = &entry;
}

ConnectionBudget::Entry* ConnectionBudget::oldestWaiting(Account& account) {
  while (Entry* entry = account.oldestWaiting) {
    // One that is ending anyway counts as waiting: it makes room at once.
    // No reference is taken here: the last one would end the connection
    // under this lock. Every holder leaves the budget in its destructor,
    // which waits for the lock, so the connection is there to be read.
    if (entry->connection.expired()) return entry;
    Connection& connection = *entry->key;
    if (!connection.busy_.load(std::memory_order_seq_cst)) {
      std::uint64_t since = connection.waitingSince_.load(std::memory_order_relaxed);
      if (since <= entry->placed) return entry;
      replace(*entry, since);  // it waited again since it was placed
      continue;
    }
    // Busy: out of the list, unless it waits again meanwhile (see setWaiting).
    connection.listed_.store(false, std::memory_order_seq_cst);
    if (connection.busy_.load(std::memory_order_seq_cst)) {
      unlink(*entry);
      continue;
    }
    connection.listed_.store(true, std::memory_order_seq_cst);
  }
  return nullptr;
}

void ConnectionBudget::stopWaiting(Entry& entry) {
  if (!entry.waiting) return;
  entry.key->listed_.store(false, std::memory_order_seq_cst);
  unlink(entry);
}

void ConnectionBudget::unlink(Entry& entry) {
  if (!entry.waiting) return;
  Account& account = *entry.account;
  entry.waiting = false;
  (entry.previous ? entry.previous->next : account.oldestWaiting) = entry.next;
  (entry.next ? entry.next->previous : account.newestWaiting) = entry.previous;
  entry.previous = entry.next = nullptr;
}

}  // namespace ostrivo
