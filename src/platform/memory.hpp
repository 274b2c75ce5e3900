// The heap's unused memory, handed back to the operating system.
#pragma once
#include <cstddef>

namespace ostrivo {

// Returns the free memory that the allocator holds to the operating system
// once it exceeds `threshold` bytes; returns whether it did. After a burst of
// traffic the allocator keeps the freed memory of every thread's arena, and
// the process would stay at its peak size for good.
bool releaseFreeMemory(std::size_t threshold);

}  // namespace ostrivo
