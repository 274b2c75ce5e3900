// Failed logins counted per account and per client address, so that
// passwords cannot be guessed at the rate the server answers. Past a limit
// within a window, further attempts of that account or that client are
// refused (429 with Retry-After) without asking the database, until the
// window that the failures began ends. Refused attempts do not count, so a
// lock never lasts longer than one window: whoever else logs into the same
// account waits at most that long. A success clears its own client's count.
//
// The counts live in memory, bounded: at most kMaxTracked keys; expired
// ones go first, and past the bound a new key is not tracked (its attempts
// pass) rather than memory growing with the number of names tried.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrivo {

struct ThrottleLimits {
  unsigned perAccount = 10;  // failures of one account name within a window
  unsigned perClient = 30;   // failures from one client address within a window
  std::chrono::seconds window{60};
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxTracked = 100000;

  explicit LoginThrottle(ThrottleLimits limits = {}) : limits_(limits) {}

  // Zero when the attempt may go on, else the whole seconds until it may
  // (for Retry-After, at least 1).
  std::chrono::seconds refusedFor(std::string_view account, std::string_view client, Clock::time_point now = Clock::now());
  void failed(std::string_view account, std::string_view client, Clock::time_point now = Clock::now());
  // A success ends the client's count; the account's stays (another client
  // may be guessing it).
  void succeeded(std::string_view client);

 private:
  struct Count {
    Clock::time_point since;
    unsigned failures = 0;
  };
  using Counts = std::unordered_map<std::string, Count>;
  std::chrono::seconds waitFor(Counts& counts, const std::string& key, unsigned limit, Clock::time_point now);
  void count(Counts& counts, const std::string& key, Clock::time_point now);

  ThrottleLimits limits_;
  std::mutex lock_;
  Counts accounts_, clients_;
};

}  // namespace ostrivo
