// The first three steps of the site chain, in this order: the "/pub/" alias,
// the directory index pages (a path ending in "/" answered by the index.html
// at that place, with its title, style sheets, language tag and navigation
// bar filled in) and "Cache-Control: no-cache" on GET.
#pragma once
#include <string>

#include "http/context.hpp"

namespace ostrivo {

// "/pub/" in the path stands for the request's own site directory: ctx.path
// is rewritten for the steps after this one (the log keeps the original).
bool resolvePubAlias(Context& ctx);
// A path ending in "/" (other than "/") is answered here, from a kept page
// or a render of the index.html at that place; the chain stops.
bool answerDirectoryIndex(Context& ctx);
// Every GET answer that gets past the directory index step says "no-cache".
bool addNoCacheHeader(Context& ctx);

// The page with the shared style sheets before "</head>", the language's
// style sheet after "</title>" and the exact <html lang="en"> rewritten.
std::string addSharedHeadElements(std::string str, const std::string& lang);
// The page with the site's navigation bar in place of the first "<body>".
std::string insertNavigationBar(std::string str, const std::string& host, long long base, const std::string& domain,
                                const std::string& lang, const std::string& path, const std::string& product);

}  // namespace ostrivo
