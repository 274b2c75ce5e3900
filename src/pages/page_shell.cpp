/*
 * Holds the steps that pages of one product have in common. The product name goes through
 * isProductName first, since readProductTitle and fillShell join it into paths unchecked. The
 * title that was found then goes into fillShell with the navigation, and renderPage turns the
 * filled data into the answer.
 */
#include "pages/page_shell.hpp"

#include <exception>

#include "platform/files.hpp"

#include "base/build_info.hpp"
#include "base/log.hpp"
#include "handlers/not_found.hpp"

namespace ostrivo {

bool isProductName(const std::string& product) {
  // The length 3 is explicit because the set contains a NUL, where a plain C string would end.
  return !product.empty() && product != "." && product != ".." &&
         product.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

bool readProductTitle(const std::string& site, const std::string& product, const std::string& language,
                      std::string& title) {
  std::string dir = site + "/" + product + "/";
  return readFile(dir + "title_" + language + ".txt", title) || readFile(dir + "title_en.txt", title);
}

void fillShell(TemplateData& data, const std::string& site, const std::string& requestHost, const std::string& language,
               const std::string& product, const std::string& linkPrefix, const std::string& title) {
  // With linkPrefix "/movie", code "de" and product "12" the link is "/movie/de/12".
  auto languages =
      languageSwitcher(site, [&](const std::string& code) { return linkPrefix + "/" + code + "/" + product; });
  putNavigation(data, sectionAnchors(language, site, groupBase(parseNumber(product)), 100, requestHost, product),
                languages);
  data.set("title", title);
  data.set("corp", companyName(site, language));
  data.set("logo", "/" + site + "/logo.png");
  data.set("lang", language);
  data.set("lang_tag", std::string(langTag(language)));
  data.set("versionName", versionName());
}

void renderPage(Context& ctx, const std::string& name, const TemplateData& data) {
  try {
    renderHtml(ctx, Status::Ok, name, data);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a fixed message.
    logLine(e.what());
    ctx.send(Status::InternalServerError, "text/plain; charset=utf-8", "internal server error");
  }
}

}  // namespace ostrivo
