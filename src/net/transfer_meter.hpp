// Whether a transfer keeps the minimum rate (MinimumRate): the bytes moved
// are summed over windows of the given length; a window that ends with
// fewer than the rate asks for ends the transfer. Looked at where bytes
// move, so it needs no timer: a transfer that stops moving altogether is
// the time limits' (body_timeout, send_timeout).
#pragma once
#include <chrono>
#include <cstdint>

#include "net/connection_budget.hpp"

namespace ostrivo {

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // `rate` must outlive the meter (the listener's).
  void start(const MinimumRate& rate, Clock::time_point now) {
    rate_ = &rate;
    windowStart_ = now;
    windowBytes_ = 0;
  }
  // `n` more bytes moved; false when a whole window has passed with fewer
  // bytes than the rate asks for over it.
  bool moved(std::uint64_t n, Clock::time_point now) {
    windowBytes_ += n;
    return keepsPace(now);
  }
  bool keepsPace(Clock::time_point now) {
    if (!rate_ || rate_->bytesPerSecond == 0 || rate_->window.count() <= 0) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart_);
    if (elapsed < rate_->window) return true;
    if (windowBytes_ * 1000 < rate_->bytesPerSecond * static_cast<std::uint64_t>(elapsed.count())) return false;
    windowStart_ = now;
    windowBytes_ = 0;
    return true;
  }

 private:
  // A pointer, not a copy: a meter lives in every connection.
  const MinimumRate* rate_ = nullptr;
  Clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
};

// A meter that runs while its direction has work (a body is awaited, an
// answer is being sent), fed with a running total of bytes moved: each
// stretch of work is judged from its own start.
class RunningTransferMeter {
 public:
  using Clock = TransferMeter::Clock;
  // `rate` must outlive the meter.
  explicit RunningTransferMeter(const MinimumRate& rate) : rate_(rate) {}
  // `busy`: there is work in this direction now; `total`: bytes moved so far.
  bool keepsPace(bool busy, std::uint64_t total, Clock::time_point now) {
    std::uint64_t moved = total - seen_;
    seen_ = total;
    if (!busy) {
      running_ = false;
      return true;
    }
    if (!running_) {
      running_ = true;
      meter_.start(rate_, now);
      return true;
    }
    return meter_.moved(moved, now);
  }

 private:
  const MinimumRate& rate_;
  TransferMeter meter_;
  std::uint64_t seen_ = 0;
  bool running_ = false;
};

}  // namespace ostrivo
