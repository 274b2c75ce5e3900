#include "platform/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <new>

namespace ostrivo {

void boundFreeMemoryKept() {
  // Blocks below the highest threshold that glibc would reach by itself
  // come from the arenas, as they would once it had, so a large buffer
  // used again and again is not mapped anew each time; the end of an arena
  // is handed back once it exceeds what is kept.
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kFreeMemoryKept));
}

bool releaseFreeMemory(std::size_t threshold) {
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < threshold) return false;
  ::malloc_trim(0);
  return true;
}

namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);
// A few pages: a burst of thousands of records takes few allocations, and an
// idle thread holds one block.
constexpr std::size_t kBlockBytes = 16 * 1024;

// A block's records follow its header, each after a header of its own that
// points back at the block.
struct alignas(kAlign) Block {
  // Records in use, plus one while the block is its thread's current one:
  // whoever takes it to zero frees the block.
  std::atomic<std::size_t> references{1};
  std::size_t used = sizeof(Block);  // bytes from the block's start
};

struct alignas(kAlign) RecordHeader {
  Block* block;
};

std::atomic<std::size_t> recordsInUse{0};

void release(Block* block) {
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~Block();
    ::operator delete(block);
  }
}

// The block the calling thread takes records from.
class CurrentBlock {
 public:
  ~CurrentBlock() {
    if (block_) release(block_);
  }
  void* take(std::size_t size) {
    std::size_t bytes = sizeof(RecordHeader) + (size + kAlign - 1) / kAlign * kAlign;
    if (!block_ || block_->used + bytes > kBlockBytes) {
      if (block_) release(block_);
      block_ = new (::operator new(kBlockBytes)) Block;
    }
    auto* header = new (reinterpret_cast<char*>(block_) + block_->used) RecordHeader{block_};
    block_->used += bytes;
    block_->references.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
  }

 private:
  Block* block_ = nullptr;
};

thread_local CurrentBlock currentBlock;

}  // namespace

void* takePackedRecord(std::size_t size) {
  assert(size <= kPackedRecordMost);
  recordsInUse.fetch_add(1, std::memory_order_relaxed);
  return currentBlock.take(size);
}

void givePackedRecord(void* record) {
  if (!record) return;
  recordsInUse.fetch_sub(1, std::memory_order_relaxed);
  release((static_cast<RecordHeader*>(record) - 1)->block);
}

std::size_t packedRecordsInUse() { return recordsInUse.load(std::memory_order_relaxed); }

}  // namespace ostrivo
