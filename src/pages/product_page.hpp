// The product page: a product directory's title, description and its part
// directories 0 to 20 stacked down the page.
#pragma once
#include <string>

#include "http/context.hpp"
#include "site/site.hpp"

namespace ostrivo {

// GET /page/:lang/:product.
void serveProductPage(Context& ctx);
// The same page for a host, language and product chosen by the caller (also
// the home section of the listing pages). Answers ctx itself. A caller that
// has read the site's settings already says so; otherwise the page reads
// them (for the log lines of a missing or broken conf.yaml).
void renderProductPage(Context& ctx, const std::string& requestHost, const std::string& language,
                       const std::string& product, bool siteSettingsRead);

// Every "\n" becomes "<br />" unless the text holds "</p>", "</li>",
// "</table>" or "</div>" (then it is already laid out as HTML).
std::string addLineBreaks(const std::string& str);

}  // namespace ostrivo
