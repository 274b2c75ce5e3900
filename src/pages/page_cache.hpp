// Rendered pages kept in memory. A page is built from the content tree and
// from a few parts of its request; while the trees it read keep their
// generation in the content snapshot, every read the render made would
// answer the same, so the same request gets the same page (an upload into
// one tree leaves the pages of the others kept). A page is kept only when
// all its reads were answered from the snapshot and the content did not
// change while it was rendered; it is kept until the local midnight at
// most, since download lists are pruned by date. What the render logged is
// logged again on every answer from memory.
#pragma once
#include <cstddef>

#include "http/context.hpp"

namespace ostrivo {

// Sets the memory bound of the kept pages (least recently used leave first);
// 0 keeps nothing. Called at start, before the first request.
void configurePageCache(std::size_t capacityBytes);

// Bytes held by the kept pages now.
std::size_t pageCacheMemory();

// A GET handler whose 200 answers are kept, keyed by everything a page
// depends on besides the content: the route, the scheme, the Host header,
// the target with its query and the Accept-Language header. Register it to
// run inline: a kept page is answered on the networking thread, a render
// runs on the workers.
Handler keptPage(Handler render);

// The same for a page answered where it is asked for (by a middleware, on
// the networking thread): from memory when kept, else rendered now.
void answerKeptPage(Context& ctx, const Handler& render);

}  // namespace ostrivo
