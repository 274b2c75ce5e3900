// The wall clock as the messages, tokens and upload names use it.
#pragma once
#include <cstdint>

namespace ostrivo {

// Milliseconds since the Unix epoch.
std::int64_t nowMillis();
// Seconds since the Unix epoch, from the same exact clock. Not time(), which
// reads the kernel's coarse clock: up to a tick behind the clock a client
// signs a token's "iat" with, so a token signed at the start of a second
// would look issued in the future.
std::int64_t nowSeconds();

}  // namespace ostrivo
