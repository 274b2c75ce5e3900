// The product page: a product directory's title, description and its part
// directories 0 to 20 stacked down the page.
#pragma once
#include <string>

#include "server/context.hpp"

namespace ostrivo {

// GET /page/:lang/:product.
void page(Context& ctx);
// The same page for a host, language and product chosen by the caller (the
// home section of the listing pages). Answers ctx itself.
void page2(Context& ctx, const std::string& requestHost, const std::string& language, const std::string& product);

// Every "\n" becomes "<br />" unless the text holds "</p>", "</li>",
// "</table>" or "</div>" (then it is already laid out as HTML).
std::string AutoAddLineBreak(const std::string& str);

}  // namespace ostrivo
