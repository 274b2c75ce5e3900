/*
 * Both functions read system_clock; seconds drop the fraction, so 1999 ms gives 1.
 */
#include "platform/clock.hpp"

#include <chrono>

namespace ostrivo {

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowSeconds() { return nowMillis() / 1000; }

}  // namespace ostrivo
