/*
 * Keeps one failure counter per key in two maps, accounts and clients, each with a fixed window
 * that starts at the key's first failure. refusedFor only asks, failed adds to both maps, and
 * succeeded drops the client's entry. The public methods take the lock; waitFor and count expect
 * it to be held, and both may erase entries.
 */
#include "services/login_throttle.hpp"

namespace ostrivo {

std::chrono::seconds LoginThrottle::waitFor(Counts& counts, const std::string& key, unsigned limit,
                                            Clock::time_point now) {
  auto it = counts.find(key);
  if (it == counts.end()) return std::chrono::seconds(0);
  Clock::time_point ends = it->second.since + limits_.window;
  if (now >= ends) {
    counts.erase(it);
    return std::chrono::seconds(0);
  }
  // With a limit of 10, the tenth failure is what blocks the next attempt. If the window began at
  // 0 s, an attempt at 20 s is told to wait 40 s.
  if (it->second.failures < limit) return std::chrono::seconds(0);
  auto left = std::chrono::ceil<std::chrono::seconds>(ends - now);
  return std::max(left, std::chrono::seconds(1));
}

void LoginThrottle::count(Counts& counts, const std::string& key, Clock::time_point now) {
  auto it = counts.find(key);
  if (it != counts.end() && now >= it->second.since + limits_.window) {
    counts.erase(it);
    it = counts.end();
  }
  if (it == counts.end()) {
    if (counts.size() >= kMaxTracked) {
      // This walks the whole map under the lock, but only when a new key meets a full map.
      for (auto old = counts.begin(); old != counts.end();)
        old = now >= old->second.since + limits_.window ? counts.erase(old) : std::next(old);
      if (counts.size() >= kMaxTracked) return;
    }
    it = counts.emplace(key, Count{now, 0}).first;
  }
  ++it->second.failures;
}

std::chrono::seconds LoginThrottle::refusedFor(std::string_view account, std::string_view client,
                                               Clock::time_point now) {
  std::lock_guard guard(lock_);
  return std::max(waitFor(accounts_, std::string(account), limits_.perAccount, now),
                  waitFor(clients_, std::string(client), limits_.perClient, now));
}

void LoginThrottle::failed(std::string_view account, std::string_view client, Clock::time_point now) {
  std::lock_guard guard(lock_);
  count(accounts_, std::string(account), now);
  count(clients_, std::string(client), now);
}

void LoginThrottle::succeeded(std::string_view client) {
  std::lock_guard guard(lock_);
  clients_.erase(std::string(client));
}

}  // namespace ostrivo
