#include "platform/memory.hpp"

#include <malloc.h>

namespace ostrivo {

bool releaseFreeMemory(std::size_t threshold) {
  struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < threshold) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace ostrivo
