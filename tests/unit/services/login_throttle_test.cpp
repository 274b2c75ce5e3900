// The throttle of failed logins, on a clock of its own.
#include <gtest/gtest.h>

#include <string>

#include "services/login_throttle.hpp"

using namespace ostrivo;
using namespace std::chrono_literals;

namespace {
const LoginThrottle::Clock::time_point t0 = LoginThrottle::Clock::time_point{} + 1000s;
}

TEST(LoginThrottle, AnAccountIsLockedForTheRestOfTheWindowForEveryClient) {
  LoginThrottle throttle({3, 100, 60s});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(throttle.refusedFor("eve", "10.0.0.1", t0 + std::chrono::seconds(i)), 0s);
    throttle.failed("eve", "10.0.0.1", t0 + std::chrono::seconds(i));
  }
  // Refused for whoever tries, until 60 s after the first failure; the
  // refused attempts themselves do not count, so the lock never lasts longer.
  struct Step {
    std::chrono::seconds at;
    const char* client;
    std::chrono::seconds wait;
  } steps[] = {{3s, "10.0.0.1", 57s}, {10s, "10.0.0.2", 50s}, {59s, "10.0.0.2", 1s}, {60s, "10.0.0.2", 0s}};
  for (const Step& s : steps) {
    EXPECT_EQ(throttle.refusedFor("eve", s.client, t0 + s.at), s.wait) << s.at.count();
    if (s.wait > 0s) throttle.failed("ignored", "elsewhere", t0 + s.at);  // a refusal is no failure of eve's
  }
  EXPECT_EQ(throttle.refusedFor("other", "10.0.0.1", t0 + 5s), 0s);
}

TEST(LoginThrottle, AClientIsLockedForEveryAccountAndASuccessClearsIt) {
  LoginThrottle throttle({100, 3, 60s});
  for (int i = 0; i < 3; ++i) throttle.failed("user" + std::to_string(i), "10.0.0.9", t0);
  EXPECT_EQ(throttle.refusedFor("anyone", "10.0.0.9", t0 + 1s), 59s);
  EXPECT_EQ(throttle.refusedFor("anyone", "10.0.0.8", t0 + 1s), 0s);
  throttle.succeeded("10.0.0.9");
  EXPECT_EQ(throttle.refusedFor("anyone", "10.0.0.9", t0 + 2s), 0s);
  // A partial second still waits a whole one.
  for (int i = 0; i < 3; ++i) throttle.failed("u", "10.0.0.7", t0);
  EXPECT_EQ(throttle.refusedFor("x", "10.0.0.7", t0 + 59s + 500ms), 1s);
}

TEST(LoginThrottle, MemoryIsBoundedByTheNumberOfKeysKept) {
  LoginThrottle throttle({1, 1, 60s});
  for (std::size_t i = 0; i < LoginThrottle::kMaxTracked + 10; ++i)
    throttle.failed("name" + std::to_string(i), "c" + std::to_string(i), t0);
  // Past the bound a new key is not tracked: its attempts pass.
  EXPECT_EQ(throttle.refusedFor("name0", "fresh", t0 + 1s), 59s);
  EXPECT_EQ(throttle.refusedFor("name" + std::to_string(LoginThrottle::kMaxTracked + 5), "fresh", t0 + 1s), 0s);
  // Once the window has passed, expired keys make room again.
  throttle.failed("late", "late-client", t0 + 61s);
  EXPECT_EQ(throttle.refusedFor("late", "other", t0 + 62s), 59s);
}
