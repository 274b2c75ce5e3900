#include "net/connection_budget.hpp"

#include <algorithm>

namespace ostrivo {

std::uint64_t defaultMaxConnections(std::uint64_t openFileLimit) {
  std::uint64_t reserve = std::max<std::uint64_t>(64, openFileLimit / 8);
  if (openFileLimit <= reserve) return std::max<std::uint64_t>(1, openFileLimit / 2);
  return openFileLimit - reserve;
}

bool ConnectionBudget::admit(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit_) {
      if (!oldestWaiting_) return false;
      Entry& oldest = *oldestWaiting_;
      stopWaiting(oldest);
      evicted = oldest.connection.lock();  // null when it is ending anyway
      entries_.erase(oldest.key);
    }
    Entry& entry = entries_[connection.get()];
    entry.connection = connection;
    entry.key = connection.get();
    startWaiting(entry);
  }
  if (evicted) evicted->evict();
  return true;
}

void ConnectionBudget::leave(Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  stopWaiting(it->second);
  entries_.erase(it);
}

void ConnectionBudget::setWaiting(Connection* connection, bool waiting) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  // Waiting anew counts from now: to the end of the list.
  stopWaiting(it->second);
  if (waiting) startWaiting(it->second);
}

std::size_t ConnectionBudget::open() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionBudget::startWaiting(Entry& entry) {
  entry.waiting = true;
  entry.previous = newestWaiting_;
  entry.next = nullptr;
  (newestWaiting_ ? newestWaiting_->next : oldestWaiting_) = &entry;
  newestWaiting_ = &entry;
}

void ConnectionBudget::stopWaiting(Entry& entry) {
  if (!entry.waiting) return;
  entry.waiting = false;
  (entry.previous ? entry.previous->next : oldestWaiting_) = entry.next;
  (entry.next ? entry.next->previous : newestWaiting_) = entry.previous;
  entry.previous = entry.next = nullptr;
}

}  // namespace ostrivo
