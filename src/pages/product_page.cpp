/*
 * Builds a product's page from the numbered directories below the product's own. renderProductPage
 * checks the name and title, fills the shell and then calls addPart for 0, 1, 2 and so on until a
 * part is refused. Each accepted part adds an entry to "parts" and may append to one head string,
 * which is set for the whole page after the last part.
 */
#include "pages/product_page.hpp"

#include <set>

#include "base/strings.hpp"
#include "handlers/not_found.hpp"
#include "pages/download_list.hpp"
#include "pages/page_shell.hpp"
#include "platform/files.hpp"

namespace ostrivo {

namespace {

// Inclusive, so a page has at most 21 parts, 0 to 20.
constexpr int kMaxPart = 20;

// A file of the part directory, read only when the listing holds its name.
bool readPartFile(const std::string& dir, const std::set<std::string>& names, const std::string& name,
                  std::string& out) {
  return names.count(name) && readFile(dir + "/" + name, out);
}

// Appends part n to data; false when the part ends the enumeration.
bool addPart(TemplateData& data, std::string& head, const std::string& site, const std::string& product,
             const std::string& language, int n) {
  const std::string dir = site + "/" + product + "/" + std::to_string(n);
  auto listPart = [&dir] {
    // A directory that cannot be listed counts as empty, which makes addPart return false and ends
    // the page's parts.
    auto listed = listNames(dir).value_or(std::vector<std::string>{});
    return std::set<std::string>(listed.begin(), listed.end());
  };
  std::set<std::string> names = listPart();
  if (names.count("download.txt")) {
    // Runs before the part's texts and HTML are read: those reads go by names, so a file generated
    // later would be missed.
    generateDownloadList(site + "/" + product + "/files", dir, product);
    names = listPart();  // the fragments may be new
  }

  static const char* const kSuffixes[3] = {".txt", "_center.txt", "_right.txt"};
  std::string texts[3];
  // Each suffix falls back to English on its own: for "de", de.txt can appear beside en_right.txt.
  bool found[3];
  for (int i = 0; i < 3; ++i)
    found[i] = readPartFile(dir, names, language + kSuffixes[i], texts[i]) ||
               readPartFile(dir, names, std::string("en") + kSuffixes[i], texts[i]);

  // Without a leading slash, "/LOCATION/x.png" names a file of the part as
  // the site's static mount serves it.
  const std::string location = dir;
  std::string body;
  bool hasHtml = readPartFile(dir, names, "part.html", body);
  // Images, part.js or head.html alone do not make a part. A gap ends the page too: if 3 has
  // neither text nor part.html, 4 is never looked at.
  if (!found[0] && !found[1] && !found[2] && !hasHtml) return false;
  replaceAll(body, "LOCATION", location);

  std::string extraHead;
  if (readPartFile(dir, names, "head.html", extraHead)) head += extraHead;
  std::string script;
  if (readPartFile(dir, names, "part.js", script)) {
    replaceAll(script, "LOCATION", location);
    body += "<script>" + script + "</script>";
  }

  TemplateData& part = data.add("parts");
  part.set("ID", "q" + std::to_string(n));
  part.set("TextOK", !texts[0].empty() || !texts[1].empty() || !texts[2].empty() ? "YES" : "");
  part.set("TextContent", addLineBreaks(texts[0]));
  part.set("TextContentCenter", addLineBreaks(texts[1]));
  part.set("TextContentRight", addLineBreaks(texts[2]));
  for (int k = 1; k <= 4; ++k) {
    std::string image = std::to_string(k) + ".webp";
    // A missing image still sets its key, to an empty string.
    part.set("ImageUrl_" + std::to_string(k), names.count(image) ? "/" + dir + "/" + image : "");
  }
  part.set("TextColor", names.count("white.txt") ? "#b0b0b0" : "#303030");
  part.set("HtmlBody", std::move(body));
  // Head fragments are collected in head and set under this same key at page level.
  part.set("HeadAdditional", "");
  return true;
}

}  // namespace

std::string addLineBreaks(const std::string& str) {
  // One of these closing tags marks the text as HTML, which stays as it is; otherwise "a\nb"
  // becomes "a<br />b".
  for (const char* closing : {"</p>", "</li>", "</table>", "</div>"})
    if (str.find(closing) != std::string::npos) return str;
  std::string out = str;
  replaceAll(out, "\n", "<br />");
  return out;
}

void serveProductPage(Context& ctx) {
  renderProductPage(ctx, std::string(ctx.host()), chooseLanguage(ctx), ctx.param("product"), false);
}

void renderProductPage(Context& ctx, const std::string& requestHost, const std::string& language,
                       const std::string& product, bool siteSettingsRead) {
  const std::string site = siteDirectoryOf(requestHost);
  std::string title;
  if (!isProductName(product) || !readProductTitle(site, product, language, title)) {
    answerNotFound(ctx);
    return;
  }
  TemplateData data;
  fillShell(data, site, requestHost, language, product, "/page", title);

  std::string head;
  // The condition does the work: the bound is tested before addPart, so no directory 21 is read.
  for (int n = 0; n <= kMaxPart && addPart(data, head, site, product, language, n); ++n) {}
  data.set("HeadAdditional", std::move(head));

  const std::string productDir = site + "/" + product + "/";
  std::string description;
  // Unlike the title, the description has no English fallback; when both reads fail it is set
  // empty.
  if (!readFile(productDir + "description_" + language + ".txt", description) &&
      !readFile(productDir + "content_" + language + ".txt", description))
    description.clear();
  data.set("description", std::move(description));

  // The page uses nothing of the site's settings, but a rendered product page
  // has always read them, so a missing or broken conf.yaml is logged here.
  if (!siteSettingsRead) readSiteSettings(site);
  renderPage(ctx, pageTemplateName("page") + ".html", data);
}

}  // namespace ostrivo
