// The listing (home) pages of the section groups: a heading from the group's
// base directory and one tile per visible section.
#pragma once
#include <string>

#include "http/context.hpp"

namespace ostrivo {

// One tile of a listing page. The HTML fields go into the page unescaped.
struct Book {
  std::string Title;
  std::string Description;
  std::string Content;    // HTML
  std::string LinkTitle;  // HTML
  std::string LinkURL;    // HTML
  std::string LinkImage;  // HTML
  std::string Align;
  std::string ID;
  std::string LineStart;  // HTML
  std::string LineEnd;    // HTML
  std::string Icon;       // HTML
  std::string LinkClass;
  std::string Footer;  // HTML
};

// GET / and /pages/:lang: group 0, numbers 0 to 19.
void serveHomeListing(Context& ctx);
// GET /pages1 and /pages1/:lang: group 1, 100 numbers.
void serveListingGroup1(Context& ctx);
// GET /pages2 and /pages2/:lang: group 2, 100 numbers.
void serveListingGroup2(Context& ctx);
// Answers with the listing page of the group at base, numbers base up to
// base + length - 1; or the site's own index.html, or its home product.
void serveListingPage(Context& ctx, long long base, long long length);

}  // namespace ostrivo
