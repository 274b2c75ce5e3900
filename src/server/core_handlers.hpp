// The server's own answers: the not-found page, the cross-origin headers,
// the request size limit and the embedded tree under /fixed.
#pragma once
#include "server/context.hpp"
#include "server/router.hpp"

namespace ostrivo {

constexpr std::uint64_t kRequestBodyLimit = 524288000;  // 500 MiB

// Template "404.html" with the title "NOT FOUND" and status 410.
void func404(Context& ctx);
bool middleEnableAuthorization(Context& ctx);
// 413 "request too large" with "Connection: close" for a body over the limit.
bool limitRequestSize(Context& ctx);
// GET/HEAD below /fixed: the embedded css/ tree.
void serveEmbedded(Context& ctx);

}  // namespace ostrivo
