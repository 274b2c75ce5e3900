// The page templates compiled into the program, rendered with contextual
// escaping: plain text is escaped for where it lands, trusted HTML is not.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "http/context.hpp"

namespace ostrivo {

// The values a template reads: text by key, and lists of records. A text
// that is not empty shows the section if_<key>; an empty one shows no_<key>.
struct TemplateData {
  std::map<std::string, std::string> text;
  std::map<std::string, std::vector<TemplateData>> lists;

  TemplateData& set(const std::string& key, std::string value) {
    text[key] = std::move(value);
    return *this;
  }
  TemplateData& add(const std::string& listKey) { return lists[listKey].emplace_back(); }
  // A list of plain strings, each item read as {{item}}.
  void setStrings(const std::string& listKey, const std::vector<std::string>& items);
};

// Loads every "templates/*.html" of the embedded set under its base name,
// and the navigation fragment "vue_navbar.htm". Throws when one fails to parse.
void loadTemplates();

// Renders a template by name; throws when it is unknown or fails.
std::string renderTemplate(const std::string& name, const TemplateData& data);

// Renders into the answer with "text/html; charset=utf-8".
void renderHtml(Context& ctx, Status status, const std::string& name, const TemplateData& data);

}  // namespace ostrivo
