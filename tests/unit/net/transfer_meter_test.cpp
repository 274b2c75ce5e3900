// The minimum rate: a window that ends with too few bytes ends the transfer.
#include <gtest/gtest.h>

#include <vector>

#include "net/transfer_meter.hpp"

using namespace ostrivo;
using std::chrono::milliseconds;

// The steps run on one meter with made-up times, so no test waits. Bytes are those moved since the
// step before, and a window is judged by the first call at or after its end: 29999 ms still
// passes, 30000 ms does not.
TEST(TransferMeter, AWindowWithTooFewBytesEndsTheTransfer) {
  struct Step {
    int atMs;
    std::uint64_t bytes;
    bool keepsPace = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a trickle within the first window is not judged yet", {{10000, 1}, {20000, 1}, {29999, 1}}},
      {"a trickle is cut once its window ends", {{10000, 1}, {20000, 1}, {30000, 1, false}}},
      {"the rate averaged over the window is enough", {{1000, 15000}, {30000, 0}, {45000, 8000}, {60000, 7000}}},
      {"each window is judged on its own", {{1000, 15000}, {30000, 0}, {61000, 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 500 bytes a second over 30 seconds asks for 15000 bytes per window. The third case meets
    // that exactly in its second window, with 8000 + 7000.
    const MinimumRate rate{500, milliseconds(30000)};
    TransferMeter meter;
    auto start = TransferMeter::Clock::time_point{};
    meter.start(rate, start);
    for (const Step& step : c.steps) {
      EXPECT_EQ(meter.moved(step.bytes, start + milliseconds(step.atMs)), step.keepsPace) << step.atMs;
    }
  }
}

// Here the steps carry a running total, and the meter works out what a window moved. In the fourth
// case work resumes at 3000 ms with a total of 5000; by 4000 ms only 10 more have moved, so it is
// cut.
TEST(RunningTransferMeter, JudgesEachStretchOfWorkFromItsOwnStart) {
  struct Step {
    int atMs;
    bool busy;
    std::uint64_t total;  // bytes moved so far
    bool keepsPace = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a trickle while busy is cut once a window has passed",
       {{0, true, 0}, {500, true, 10}, {1000, true, 20, false}}},
      {"enough bytes over the window keep it going", {{0, true, 0}, {1000, true, 600}, {2000, true, 1200}}},
      {"without work nothing is judged", {{0, false, 0}, {5000, false, 0}, {10000, false, 0}}},
      {"bytes moved before the work began do not count for it",
       {{0, true, 0}, {900, true, 5000}, {950, false, 5000}, {3000, true, 5000}, {4000, true, 5010, false}}},
      {"a pause in the work starts a new window", {{0, true, 0}, {900, false, 10}, {1000, true, 10}, {1500, true, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window of one second needs 500 bytes. In the last case it restarts at 1000 ms, so nothing
    // is judged at 1500 ms.
    const MinimumRate rate{500, milliseconds(1000)};
    RunningTransferMeter meter(rate);
    auto start = RunningTransferMeter::Clock::time_point{};
    for (const Step& step : c.steps)
      EXPECT_EQ(meter.keepsPace(step.busy, step.total, start + milliseconds(step.atMs)), step.keepsPace) << step.atMs;
  }
}
