// What the product page and the movie page share: the product name check,
// the title look-up and the keys the page shell reads.
#pragma once
#include <string>
#include <vector>

#include "handlers/templates.hpp"
#include "site/navigation.hpp"
#include "site/site.hpp"

namespace ostrivo {

// A name that cannot leave the site directory: not empty, ".", "..", and
// without "/", "\" or NUL.
bool isProductName(const std::string& product);

// title_<lang>.txt of the product, else title_en.txt; false when neither reads.
bool readProductTitle(const std::string& site, const std::string& product, const std::string& language,
                      std::string& title);

// Shell keys: anchors of the product's section group, languages linking to
// linkPrefix + "/" + code + "/" + product, corp, logo, lang, lang_tag,
// versionName and title.
void fillShell(TemplateData& data, const std::string& site, const std::string& requestHost, const std::string& language,
               const std::string& product, const std::string& linkPrefix, const std::string& title);

// Renders name into the answer; a template failure is logged and answered 500.
void renderPage(Context& ctx, const std::string& name, const TemplateData& data);

}  // namespace ostrivo
