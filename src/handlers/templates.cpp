/*
 * Prepares the embedded pages once and then expands them with the values of a request.
 * loadTemplates puts the shell pieces and the language icon into a page's text, notes which no_
 * sections it has, and stores the result in the ctemplate cache. renderTemplate looks up those
 * notes, copies the TemplateData tree into a dictionary while switching if_ and no_ sections on,
 * and expands the cached text. loadTemplates must therefore run first: a name it did not store
 * makes renderTemplate throw.
 */
#include "handlers/templates.hpp"

#include <ctemplate/template.h>

#include <stdexcept>

#include "base/strings.hpp"
#include "handlers/content_coding.hpp"
#include "handlers/embedded.hpp"

namespace ostrivo {

namespace {

// The ctemplate cache tells entries apart by name and strip mode, so storing and expanding must
// use the same one.
constexpr auto kStrip = ctemplate::STRIP_WHITESPACE;

// define3.html holds the shell pieces, each introduced by "{{!define NAME}}".
std::map<std::string, std::string> shellPieces() {
  std::map<std::string, std::string> pieces;
  auto file = embeddedFile("templates/define3.html");
  if (!file) return pieces;
  std::string_view rest = *file;
  const std::string_view marker = "{{!define ";
  std::size_t at = rest.find(marker);
  while (at != std::string_view::npos) {
    std::size_t nameEnd = rest.find("}}", at);
    if (nameEnd == std::string_view::npos) break;
    std::string name(rest.substr(at + marker.size(), nameEnd - at - marker.size()));
    std::size_t next = rest.find(marker, nameEnd);
    std::size_t bodyStart = nameEnd + 2;
    // In "{{!define a}}X{{!define b}}Y", a gets "X", up to the next marker, and b gets "Y", up to
    // the end.
    pieces[name] = std::string(rest.substr(bodyStart, next == std::string_view::npos ? next : next - bodyStart));
    at = next;
  }
  return pieces;
}

// no_<key> sections are shown for every key the template asks about that is
// empty or absent; the names are collected from the template text.
std::vector<std::string> negatedKeys(const std::string& text) {
  std::vector<std::string> keys;
  for (std::size_t at = text.find("{{#no_"); at != std::string::npos; at = text.find("{{#no_", at + 1)) {
    std::size_t end = text.find("}}", at);
    // For "{{#no_user}}" at 0, end is 10, so the key is the 4 characters from 6: "user".
    if (end != std::string::npos) keys.push_back(text.substr(at + 6, end - at - 6));
  }
  return keys;
}

std::map<std::string, std::vector<std::string>>& negations() {
  static std::map<std::string, std::vector<std::string>> byTemplate;
  return byTemplate;
}

void showNegations(ctemplate::TemplateDictionary* dict, const TemplateData& data,
                   const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto it = data.text.find(key);
    if (it == data.text.end() || it->second.empty()) dict->ShowSection("no_" + key);
  }
}

void fillWithNegations(ctemplate::TemplateDictionary* dict, const TemplateData& data,
                       const std::vector<std::string>& keys) {
  for (const auto& [key, value] : data.text) {
    dict->SetValue(key, value);
    if (!value.empty()) dict->ShowSection("if_" + key);
  }
  showNegations(dict, data, keys);
  // Each record gets a dictionary of its own and the same key list, so its no_ sections depend on
  // the record's own text.
  for (const auto& [key, items] : data.lists)
    for (const auto& item : items) fillWithNegations(dict->AddSectionDictionary(key), item, keys);
}

}  // namespace

void TemplateData::setStrings(const std::string& listKey, const std::vector<std::string>& items) {
  auto& list = lists[listKey];
  list.clear();
  for (const auto& item : items) list.emplace_back().set("item", item);
}

void loadTemplates() {
  auto pieces = shellPieces();
  std::string languageIcon;
  if (auto png = embeddedFile("css/language.png")) languageIcon = "data:image/png;base64," + base64Encode(*png);
  for (const auto& file : embeddedFileList()) {
    std::string_view path = file.path;
    std::string_view name = path.substr(path.rfind('/') + 1);
    // A deeper path such as "templates/a/b.html" is no page, and neither is the shell file, which
    // only supplies pieces.
    bool page = path.substr(0, 10) == "templates/" && path.find('/', 10) == std::string_view::npos && name.size() > 5 &&
                name.substr(name.size() - 5) == ".html" && name != "define3.html";
    bool fragment = path == "templates/vue_navbar.htm";
    if (!page && !fragment) continue;
    std::string text(file.data);
    // Pieces go in by name order, so a piece naming another is filled in only when the other sorts
    // later.
    for (const auto& [piece, body] : pieces) replaceAll(text, "{{>" + piece + "}}", body);
    replaceAll(text, "@LANGUAGE_PNG_DATA_URL@", languageIcon);
    // Read after the pieces are in, so that no_ sections of the shell count too.
    negations()[std::string(name)] = negatedKeys(text);
    if (!ctemplate::StringToTemplateCache(std::string(name), text, kStrip))
      throw std::runtime_error("template: cannot parse " + std::string(name));
  }
}

std::string renderTemplate(const std::string& name, const TemplateData& data) {
  auto keys = negations().find(name);
  if (keys == negations().end()) throw std::runtime_error("template: no template " + name);
  ctemplate::TemplateDictionary dict(name);
  fillWithNegations(&dict, data, keys->second);
  std::string out;
  if (!ctemplate::ExpandTemplate(name, kStrip, &dict, &out))
    throw std::runtime_error("template: cannot render " + name);
  return out;
}

void renderHtml(Context& ctx, Status status, const std::string& name, const TemplateData& data) {
  ctx.send(status, "text/html; charset=utf-8", renderTemplate(name, data));
  finishGeneratedAnswer(ctx);
}

}  // namespace ostrivo
