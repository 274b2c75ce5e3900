/*
 * Caps the open connections at limit_. When full, a newcomer takes the place of the connection
 * that has waited longest, or is refused if none is waiting. entries_ and waiting_ change together
 * under mutex_, so every waiting key has its entry.
 */
#include "server/connection_budget.hpp"

namespace ostrivo {

bool ConnectionBudget::admit(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit_) {
      if (waiting_.empty()) return false;
      Connection* oldest = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      auto it = entries_.find(oldest);
      evicted = it->second.connection.lock();  // null when it is ending anyway
      entries_.erase(it);
    }
    auto now = Clock::now();
    entries_[connection.get()] = Entry{connection, now, true};
    waiting_.emplace(now, connection.get());
  }
  // Runs with mutex_ released, so evict() may lead back into leave() without blocking on a lock
  // this thread holds.
  if (evicted) evicted->evict();
  return true;
}

void ConnectionBudget::leave(Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  if (it->second.waiting) waiting_.erase({it->second.waitingSince, connection});
  entries_.erase(it);
}

void ConnectionBudget::setWaiting(Connection* connection, bool waiting) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(connection);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // The old key goes while waitingSince still matches it; after a new time it could not be found
  // and would stay behind.
  if (entry.waiting) waiting_.erase({entry.waitingSince, connection});
  entry.waiting = waiting;
  if (waiting) {
    entry.waitingSince = Clock::now();
    waiting_.emplace(entry.waitingSince, connection);
  }
}

std::size_t ConnectionBudget::open() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ostrivo
