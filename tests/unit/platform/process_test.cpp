// The loop's signals: blocked until the loop's thread lets them in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "platform/process.hpp"

using namespace ostrivo;

namespace {

volatile std::sig_atomic_t hangupsSeen = 0;

void countHangup(int) { hangupsSeen = hangupsSeen + 1; }

bool blockedHere(int number) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, number) == 1;
}

}  // namespace

TEST(SignalDelivery, AWaitingSignalArrivesWhileItLivesAndWaitsAgainAfterwards) {
  // As after preparePlatform: the loop's signals blocked in this thread.
  sigset_t loop;
  sigemptyset(&loop);
  for (int number : loopSignals()) sigaddset(&loop, number);
  sigset_t savedMask;
  pthread_sigmask(SIG_BLOCK, &loop, &savedMask);
  // Only SIGHUP gets a handler; SIGINT and SIGTERM keep the default (no
  // handler survives the start of a program), which would end the process
  // if they were let in.
  struct sigaction counting {};
  struct sigaction savedHangup {};
  counting.sa_handler = countHangup;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &counting, &savedHangup), 0);
  hangupsSeen = 0;

  // Sent to this thread: it waits while blocked.
  pthread_kill(pthread_self(), SIGHUP);
  EXPECT_EQ(hangupsSeen, 0);
  {
    SignalDelivery delivery;
    EXPECT_EQ(hangupsSeen, 1) << "the waiting signal arrives at once";
    EXPECT_FALSE(blockedHere(SIGHUP));
    EXPECT_TRUE(blockedHere(SIGINT) && blockedHere(SIGTERM)) << "no handler: they stay out";
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_RESTART) << "interrupted system calls are restarted";
    pthread_kill(pthread_self(), SIGHUP);
    EXPECT_EQ(hangupsSeen, 2);
  }
  EXPECT_TRUE(blockedHere(SIGHUP));
  pthread_kill(pthread_self(), SIGHUP);
  EXPECT_EQ(hangupsSeen, 2) << "blocked again afterwards";

  // Put back as it was: ignoring a waiting signal discards it.
  ::signal(SIGHUP, SIG_IGN);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGHUP, &savedHangup, nullptr);
}
