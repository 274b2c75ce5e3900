// The upload's free-space reserve: the larger of a size and a share.
#include <gtest/gtest.h>

#include <cstdint>

#include "upload/settings.hpp"

using namespace ostrivo;

TEST(UploadReserve, TheLargerOfItsSizeAndItsShare) {
  constexpr std::uint64_t MiB = 1 << 20, GiB = 1 << 30;
  struct Case {
    UploadReserve reserve;
    std::uint64_t total, want;
  } cases[] = {
      {{1024, 5}, 10 * GiB, 1 * GiB},                     // 5 % is 512 MiB: the size wins
      {{1024, 5}, 100 * GiB, 5 * GiB},                    // 5 % wins
      {{1, 1}, 0, 1 * MiB},                               // a file system that says nothing
      {{1000000000000ULL * 1000, 5}, GiB, UINT64_MAX},    // no overflow
  };
  for (const Case& c : cases) EXPECT_EQ(c.reserve.bytesOf(c.total), c.want) << c.total;
}
