// The first of the program's own middleware: the "/pub/" alias, the
// directory index pages and "Cache-Control: no-cache" on GET.
#pragma once
#include <string>

#include <vector>

#include "server/context.hpp"
#include "server/templates.hpp"
#include "site/navigation.hpp"
#include "site/site.hpp"

namespace ostrivo {

bool middle(Context& ctx);

// The page with the shared style sheets before "</head>", the language's
// style sheet after "</title>" and the exact <html lang="en"> rewritten.
std::string AddHeaderAdditional(std::string str, const std::string& lang);
// The page with the site's navigation bar in place of the first "<body>".
std::string AddNavbar(std::string str, const std::string& host, long long base, const std::string& domain,
                      const std::string& lang, const std::string& path, const std::string& product);

// The navigation bar and the language switcher as the template keys
// "anchors", "languages" and "languages_show".
void putNavigation(TemplateData& data, const std::vector<Anchor>& anchors, const std::vector<Language>& languages);

// Replaces the first occurrence; leaves the text alone when it is absent.
void replaceFirst(std::string& text, std::string_view from, std::string_view to);

}  // namespace ostrivo
