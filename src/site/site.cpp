/*
 * Turns a request's Host value into a site directory, picks a language for that site and reads the
 * site's small files: company name, settings and icon. The directory comes first, because the
 * other steps join it into paths relative to the working directory; chooseLanguage and
 * serveFavicon obtain it from siteDirectoryOf themselves. A language counts as offered when its
 * corp_<code>.txt exists, so adding or removing that file is what changes the choice.
 */
#include "site/site.hpp"

#include <yaml-cpp/yaml.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "handlers/static_files.hpp"
#include "handlers/upload_protection.hpp"
#include "platform/files.hpp"

namespace ostrivo {

// The switcher walks this table from top to bottom, so the row order is the order of its links.
const LanguageCode kLanguages[4] = {
    {"en", "en", "English"},
    {"cn", "zh-Hans", "简体"},
    {"tw", "zh-Hant", "繁體"},
    {"jp", "ja", "日本語"},
};

std::string_view langTag(std::string_view code) {
  for (const auto& entry : kLanguages)
    if (entry.code == code) return entry.tag;
  return {};
}

std::string siteDirectoryOf(std::string_view host) {
  // The value is used as a path below, so a separator, a dot name or an embedded NUL must not
  // reach the file system.
  if (host.empty() || host == "." || host == ".." || host.find_first_of("/\\") != std::string_view::npos ||
      host.find('\0') != std::string_view::npos)
    return "pub";
  std::string name(host);
  // The upload directory holds what anyone sent: it is no site.
  if (name == kUploadDirectory) return "pub";
  auto info = fileInfo(name);
  return info && info->isDirectory ? name : "pub";
}

bool siteOffers(const std::string& host, std::string_view code) {
  return pathExists(host + "/corp_" + std::string(code) + ".txt");
}

std::string langFromAcceptLanguage(std::string_view header) {
  if (header.empty()) return "en";
  std::string text = lower(header);
  std::size_t semicolon = text.find(';');
  if (semicolon == std::string::npos) return "en";
  std::string_view first = std::string_view(text).substr(0, semicolon);
  // "tw" is tested before "zh": for "zh-TW,zh;q=0.9" the text before the semicolon is "zh-tw,zh",
  // which contains both.
  if (first.find("tw") != std::string_view::npos) return "tw";
  if (first.find("zh") != std::string_view::npos) return "cn";
  if (first.find("ja") != std::string_view::npos) return "jp";
  return "en";
}

std::string chooseLanguage(const Context& ctx) {
  // A rejected value falls through to the next source; slashes are refused because the code
  // becomes part of a file name.
  auto usable = [](const std::string& value) {
    return !value.empty() && value != "xx" && value.find_first_of("/\\") == std::string::npos;
  };
  std::string code = ctx.query("lang");
  if (!usable(code)) code = ctx.param("lang");
  if (!usable(code)) code = langFromAcceptLanguage(ctx.header("Accept-Language"));
  std::string host = siteDirectoryOf(ctx.host());
  if (!siteOffers(host, code)) {
    // When none of the four is offered either, the code chosen above is returned unchanged.
    for (std::string_view fallback : {"en", "jp", "cn", "tw"}) {
      if (siteOffers(host, fallback)) {
        code = fallback;
        break;
      }
    }
  }
  logLine("xxxxxxxxxxx=" + code);  // log text kept as it is
  return code;
}

std::string companyName(const std::string& host, const std::string& lang) {
  std::string text;
  if (!readFile(host + "/corp_" + lang + ".txt", text)) return {};
  return text;
}

bool SiteSettings::readFrom(const std::string& filename) {
  std::string text;
  if (!readFile(filename, text)) {
    logLine("read conf.yaml error");
    return false;
  }
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file is valid and leaves the defaults in place.
    if (!root.IsDefined() || root.IsNull()) return true;
    // Thrown inside the try, so a list or a plain scalar takes the same path as a syntax error.
    if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    // Conversion throws on a value that is no integer; as the keys are taken in turn, a bad `home`
    // leaves `style` already set.
    if (root["style"]) style = root["style"].as<long long>();
    if (root["home"]) home = root["home"].as<long long>();
  } catch (const YAML::Exception&) {
    logLine("unmarshal conf.yaml error");
    return false;
  }
  return true;
}

SiteSettings readSiteSettings(const std::string& host) {
  SiteSettings settings;
  // The result is not needed: on failure the fields that were not set keep their defaults.
  settings.readFrom(host + "/conf.yaml");
  return settings;
}

std::string pageTemplateName(const std::string& name) { return name + "2"; }

void serveFavicon(Context& ctx) {
  std::string path = siteDirectoryOf(ctx.host()) + "/favicon.ico";
  if (!serveFile(ctx, path)) ctx.send(Status::NotFound, "text/plain; charset=utf-8", "404 page not found");
}

}  // namespace ostrivo
