// The wall clock as the messages, tokens and upload names use it.
#pragma once
#include <cstdint>

namespace ostrivo {

// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

}  // namespace ostrivo
