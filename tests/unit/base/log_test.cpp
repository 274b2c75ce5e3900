// The log: a kind of line said at most once per interval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

using namespace ostrivo;

// Feeds LineEveryInterval times chosen by hand, so that a 60-second interval is tested without
// waiting. say() returns whether the line was written, and the next written line carries the count
// of those held back.
TEST(LineEveryInterval, SaysOneLineAnIntervalAndCountsWhatItHeldBack) {
  using namespace std::chrono_literals;
  LineEveryInterval line(60s);
  const auto t0 = LineEveryInterval::Clock::time_point{} + 1000s;
  LogCapture capture;
  struct Step {
    std::chrono::seconds at;
    bool said;
  } steps[] = {{0s, true}, {1s, false}, {30s, false}, {59s, false}, {60s, true}, {61s, false}, {200s, true}};
  // The calls at 1, 30 and 59 seconds are the 3 counted at 60. That line opens a new interval, so
  // 61 is held back and counted at 200.
  for (const Step& step : steps) EXPECT_EQ(line.say("event", t0 + step.at), step.said) << step.at.count();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "event",
                                 "event (and 3 more like it since the last such line)",
                                 "event (and 1 more like it since the last such line)",
                             }));
}
