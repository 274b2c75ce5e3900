// The heap's unused memory, handed back to the operating system, and the
// blocks that keep long-lived small records out of the way of short-lived
// memory.
#pragma once
#include <cstddef>

namespace ostrivo {

// Free heap memory up to this much stays with the process; more goes back to
// the operating system.
constexpr std::size_t kFreeMemoryKept = 4 * 1024 * 1024;

// Sets the allocator's thresholds once at start, before the threads begin.
// Left to itself, glibc raises the size from which it maps a block of its own
// each time such a block is freed, and with it the free memory that a
// thread's arena keeps at its end, up to 64 MiB; releaseFreeMemory cannot
// hand that part back for any thread but the main one. After one large
// request body, tens of MiB would stay with the process.
void boundFreeMemoryKept();

// Returns the free memory that the allocator holds to the operating system
// once it exceeds `threshold` bytes; returns whether it did. After a burst of
// traffic the allocator keeps the freed memory of every thread's arena, and
// the process would stay at its peak size for good.
bool releaseFreeMemory(std::size_t threshold);

// Memory for a record that outlives the burst it was made in, packed beside
// the calling thread's other such records in blocks of their own. A record
// made among a connection's short-lived memory keeps its whole page resident
// once the rest is freed: a burst of connections, each leaving one small
// record behind, would hold a page per connection. `size` is at most
// kPackedRecordMost; the memory is aligned for any type. A record given back
// leaves a gap in its block until the block's last one goes: this is for
// records that are kept for reuse, not for ones made and freed all the time.
constexpr std::size_t kPackedRecordMost = 1024;
void* takePackedRecord(std::size_t size);
// Gives a record back, on any thread; its block is freed with its last record.
void givePackedRecord(void* record);
// Records taken and not given back, over all threads.
std::size_t packedRecordsInUse();

}  // namespace ostrivo
