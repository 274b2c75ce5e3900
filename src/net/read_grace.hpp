// The read grace of kept-alive connections, swept per loop.
//
// A busy client sends its next request on a kept-alive connection within
// milliseconds of the answer. For a short grace after each answer the
// connection keeps a read with a buffer pending: the loop reads the request
// where it learns of it, and nothing is asked of the kernel to arm the read
// (a wait without a buffer costs a change of the loop's epoll interest each
// time). Once the grace has passed, the connection gives the buffer back and
// waits without one, so that an idle connection holds little memory.
#pragma once
#include "prelude.hpp"

#include <chrono>
#include <memory>

#include <boost/intrusive/list.hpp>

namespace ostrivo {

constexpr std::chrono::milliseconds readGrace{100};

// A connection in its read grace: no more than its place in the sweep's
// list, so that an idle connection carries nothing else for it.
struct ReadGraceWaiter {
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> graceLink;
};

// Ends the read graces of one loop's connections. One timer per loop, not one
// per answer: a timer that becomes the loop's earliest costs a system call to
// set, and a grace is far shorter than any other time limit. Each tick ends
// the graces that began before the previous tick, so a grace lasts between
// one and two periods; the timer runs only while some connection is in grace.
class ReadGraceSweep : public std::enable_shared_from_this<ReadGraceSweep> {
 public:
  // `endGrace` cancels a waiter's pending read; one function serves a
  // listener's one kind of connection.
  using EndGrace = void (*)(ReadGraceWaiter&);
  ReadGraceSweep(asio::io_context& loop, EndGrace endGrace) : loop_(loop), timer_(loop), endGrace_(endGrace) {}

  bool runs(const asio::any_io_executor& executor) const {
    return &asio::query(executor, asio::execution::context) == &loop_;
  }

  void enter(ReadGraceWaiter& waiter) {
    waiter.graceLink.unlink();
    entered_.push_back(waiter);
    if (!ticking_) tick();
  }

  // The read ended by itself; a destroyed waiter leaves on its own too.
  static void leave(ReadGraceWaiter& waiter) { waiter.graceLink.unlink(); }

 private:
  void tick() {
    ticking_ = true;
    timer_.expires_after(readGrace);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->ticking_ = false;
      if (ec) return;
      while (!self->due_.empty()) {
        ReadGraceWaiter& waiter = self->due_.front();
        self->due_.pop_front();
        self->endGrace_(waiter);
      }
      self->due_.swap(self->entered_);
      if (!self->due_.empty()) self->tick();
    });
  }

  using Waiters = boost::intrusive::list<
      ReadGraceWaiter,
      boost::intrusive::member_hook<ReadGraceWaiter, decltype(ReadGraceWaiter::graceLink), &ReadGraceWaiter::graceLink>,
      boost::intrusive::constant_time_size<false>>;
  asio::io_context& loop_;
  asio::steady_timer timer_;
  EndGrace endGrace_;
  Waiters entered_;  // since the last tick
  Waiters due_;      // before it: their grace ends at the next tick
  bool ticking_ = false;
};

}  // namespace ostrivo
