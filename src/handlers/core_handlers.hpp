// The server's own answers: the not-found page, the cross-origin headers,
// the request size limit and the embedded tree under /fixed.
#pragma once
#include "http/context.hpp"
#include "http/router.hpp"

namespace ostrivo {

constexpr std::uint64_t kRequestBodyLimit = 524288000;  // 500 MiB

// The answer for a path nothing serves: template "404.html" with the title
// "NOT FOUND" and status 410 (the status stays as sites and their visitors
// have always seen it).
void answerNotFound(Context& ctx);
// The service chain's first step: the cross-origin headers on every answer,
// and a preflight (OPTIONS) answered 200 at once.
bool allowCrossOrigin(Context& ctx);
// 413 "request too large" with "Connection: close" for a body over the limit.
bool limitRequestSize(Context& ctx);
// GET/HEAD below /fixed: the embedded css/ tree.
void serveEmbedded(Context& ctx);

}  // namespace ostrivo
