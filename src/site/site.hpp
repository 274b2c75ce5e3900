// Which site directory and which language serve a request, the per-site
// settings and the language switcher.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace ostrivo {

struct Language {
  std::string Name;
  std::string Link;
};

struct LanguageCode {
  std::string_view code, tag, name;
};
// "en"/"en"/"English", "cn"/"zh-Hans"/"简体", "tw"/"zh-Hant"/"繁體", "jp"/"ja"/"日本語".
extern const LanguageCode kLanguages[4];
// The HTML language tag of a code; empty for a code not in the table.
std::string_view langTag(std::string_view code);

// The directory named exactly like the Host value, or "pub".
std::string siteDirectoryOf(std::string_view host);

// Language code by query "lang", route "lang", Accept-Language, then the
// languages the site offers. Logs "xxxxxxxxxxx=<code>".
std::string chooseLanguage(const Context& ctx);
// The code the Accept-Language header asks for.
std::string langFromAcceptLanguage(std::string_view header);

// corp_<lang>.txt of the site; empty when missing or unreadable.
std::string companyName(const std::string& host, const std::string& lang);

// The switcher entries: each offered language in the order en, cn, tw, jp,
// its link made by linkFor(code).
template <class LinkFor>
std::vector<Language> languageSwitcher(const std::string& host, LinkFor linkFor);
bool siteOffers(const std::string& host, std::string_view code);
// "YES" with two or more entries, else empty.
inline std::string languagesShow(const std::vector<Language>& list) { return list.size() >= 2 ? "YES" : ""; }

// A site's own conf.yaml.
struct SiteSettings {
  long long style = 0;  // key `style`: read and accepted, changes nothing
  long long home = 0;   // key `home`: the section shown as the site's home page
  // Logs "read conf.yaml error" / "unmarshal conf.yaml error".
  bool readFrom(const std::string& filename);
};

// The site's conf.yaml, with the log lines of readFrom when it is missing or bad.
SiteSettings readSiteSettings(const std::string& host);

// The page template's base name: every style renders the second generation
// of the page templates, name + "2".
std::string pageTemplateName(const std::string& name);

// GET /favicon.ico: the site's favicon.ico, 404 when it has none.
void serveFavicon(Context& ctx);

template <class LinkFor>
std::vector<Language> languageSwitcher(const std::string& host, LinkFor linkFor) {
  std::vector<Language> list;
  for (const auto& entry : kLanguages)
    if (siteOffers(host, entry.code)) list.push_back({std::string(entry.name), linkFor(std::string(entry.code))});
  return list;
}

}  // namespace ostrivo
