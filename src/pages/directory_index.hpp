// The first of the program's own middleware: the "/pub/" alias, the
// directory index pages (a path ending in "/" answered by the index.html at
// that place, with its title, style sheets, language tag and navigation bar
// filled in) and "Cache-Control: no-cache" on GET.
#pragma once
#include <string>

#include "server/context.hpp"

namespace ostrivo {

bool middle(Context& ctx);

// The page with the shared style sheets before "</head>", the language's
// style sheet after "</title>" and the exact <html lang="en"> rewritten.
std::string AddHeaderAdditional(std::string str, const std::string& lang);
// The page with the site's navigation bar in place of the first "<body>".
std::string AddNavbar(std::string str, const std::string& host, long long base, const std::string& domain,
                      const std::string& lang, const std::string& path, const std::string& product);

}  // namespace ostrivo
