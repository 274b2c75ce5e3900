// The product page of a section: its part directories 0 to 20 as blocks.
#pragma once
#include <string>

#include "server/context.hpp"

namespace ostrivo {

// GET /page/:lang/:product.
void page(Context& ctx);
// Answers the request with the product page of `product` on the site of
// `requestHost` in `language`.
void page2(Context& ctx, const std::string& requestHost, const std::string& language, const std::string& product);
std::string AutoAddLineBreak(const std::string& text);

}  // namespace ostrivo
