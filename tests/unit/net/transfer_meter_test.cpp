// The minimum rate: a window that ends with too few bytes ends the transfer.
#include <gtest/gtest.h>

#include <vector>

#include "net/transfer_meter.hpp"

using namespace ostrivo;
using std::chrono::milliseconds;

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
    const MinimumRate rate{500, milliseconds(30000)};
    TransferMeter meter;
    auto start = TransferMeter::Clock::time_point{};
    meter.start(rate, start);
    for (const Step& step : c.steps) {
      EXPECT_EQ(meter.moved(step.bytes, start + milliseconds(step.atMs)), step.keepsPace) << step.atMs;
    }
  }
}
