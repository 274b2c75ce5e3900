// The reactor's records of sockets, taken from packed blocks.
#include <gtest/gtest.h>

#include <vector>

#include "prelude.hpp"
#include "platform/memory.hpp"

using namespace ostrivo;

// The reactor keeps a record per socket for good (reused by the next
// socket); they come from packed blocks (server/reactor_records.hpp) instead
// of each being made among its connection's short-lived memory. Fails when
// an Asio version makes its records another way.
TEST(ReactorRecords, EachSocketsRecordComesFromPackedBlocksAndIsReused) {
  std::size_t before = packedRecordsInUse();
  {
    asio::io_context loop(1);
    std::vector<tcp::socket> sockets;
    auto open = [&](int count) {
      for (int i = 0; i < count; ++i) {
        sockets.emplace_back(loop);
        sockets.back().open(tcp::v4());
      }
    };
    open(10);
    EXPECT_EQ(packedRecordsInUse(), before + 10);
    sockets.clear();
    EXPECT_EQ(packedRecordsInUse(), before + 10) << "kept by the reactor";
    open(4);
    EXPECT_EQ(packedRecordsInUse(), before + 10) << "reused";
    sockets.clear();
  }
  EXPECT_EQ(packedRecordsInUse(), before) << "given back with the loop";
}
