// The product page: a product directory's title, description and its part
// directories 0 to 20 stacked down the page.
#pragma once
#include <string>

#include "server/context.hpp"
#include "site/site.hpp"

namespace ostrivo {

// GET /page/:lang/:product.
void page(Context& ctx);
// The same page for a host, language and product chosen by the caller (the
// home section of the listing pages). Answers ctx itself.
void page2(Context& ctx, const std::string& requestHost, const std::string& language, const std::string& product);
// page2 for a caller that has read the site's configuration already; without
// it, the page reads it when it renders.
void productPage(Context& ctx, const std::string& requestHost, const std::string& language, const std::string& product,
                 const myConfig* siteConfig);

// Every "\n" becomes "<br />" unless the text holds "</p>", "</li>",
// "</table>" or "</div>" (then it is already laid out as HTML).
std::string AutoAddLineBreak(const std::string& str);

}  // namespace ostrivo
