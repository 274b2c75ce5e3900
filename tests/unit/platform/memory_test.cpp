// Freed memory handed back to the system, and records packed in blocks of
// their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.hpp"

using namespace ostrivo;

namespace {

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

// After a burst the freed memory of a thread's arena stays with the process
// until it is handed back; below the threshold nothing happens.
TEST(FreeMemory, ABurstOfSmallBlocksFreedOnAnotherThreadGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has its own allocator";
#else
  std::size_t before = 0, afterFree = 0;
  std::thread([&] {
    // Blocks far below the mmap threshold, so they stay in the arena.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 64 * 1024; ++i) {
      blocks.emplace_back(new char[1024]);
      blocks.back()[0] = static_cast<char>(i);  // touched: resident
    }
    // Keep the last one, so the arena's top cannot simply shrink.
    auto last = std::move(blocks.back());
    blocks.pop_back();
    before = residentBytes();
    blocks.clear();
    afterFree = residentBytes();
    EXPECT_FALSE(releaseFreeMemory(std::size_t{1} << 40));
    EXPECT_TRUE(releaseFreeMemory(1024 * 1024));
    std::size_t afterRelease = residentBytes();
    EXPECT_LT(afterRelease + 32 * 1024 * 1024, afterFree) << "before " << before << " after free " << afterFree;
  }).join();
#endif
}

// A large request body read into a growing string: the first one's blocks
// are mapped apart, and freeing them makes glibc raise its thresholds; the
// second one grows in the thread's arena and, once freed, would stay at the
// arena's end, where releaseFreeMemory cannot reach. With the thresholds set
// that end goes back.
TEST(FreeMemory, TheEndOfAThreadsArenaGoesBackAfterLargeBodies) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer has its own allocator";
#else
  boundFreeMemoryKept();
  std::thread([] {
    std::size_t atPeak = 0;
    for (int body = 0; body < 2; ++body) {
      std::string text;
      for (int i = 0; i < 16 * 1024; ++i) text.append(1024, 'x');
      atPeak = std::max(atPeak, residentBytes());
    }
    releaseFreeMemory(1024 * 1024);
    std::size_t after = residentBytes();
    EXPECT_LT(after + 8 * 1024 * 1024, atPeak) << "at the peak " << atPeak << " after " << after;
  }).join();
#endif
}

// Records taken among other, short-lived memory lie side by side, so that
// freeing that memory leaves whole pages free; each block goes once its
// last record is given back, on whichever thread.
TEST(PackedRecords, TakenAmongOtherMemoryTheyShareFewPagesAndAllGoBack) {
  constexpr std::size_t kRecords = 200, kRecordSize = 168;
  std::size_t before = packedRecordsInUse();
  std::vector<void*> records;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> shortLived;
    for (std::size_t i = 0; i < kRecords; ++i) {
      records.push_back(takePackedRecord(kRecordSize));
      std::memset(records.back(), 0xab, kRecordSize);  // the whole record is usable
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(records.back()) % alignof(std::max_align_t), 0u);
      shortLived.emplace_back(new char[4096]);
    }
  }).join();
  EXPECT_EQ(packedRecordsInUse(), before + kRecords);
  std::vector<std::uintptr_t> pages;
  for (void* r : records) pages.push_back(reinterpret_cast<std::uintptr_t>(r) / 4096);
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  // 200 records of 168 bytes fill 9 pages; a few more for the blocks' edges.
  EXPECT_LE(pages.size(), 16u);
  // Given back on this thread, after their thread ended (the sanitizer
  // build reports a block that is never freed).
  for (void* r : records) givePackedRecord(r);
  EXPECT_EQ(packedRecordsInUse(), before);
}
