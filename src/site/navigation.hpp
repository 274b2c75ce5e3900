// Numbered section directories and the navigation bar built from them.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "handlers/templates.hpp"
#include "site/site.hpp"

namespace ostrivo {

struct Anchor {
  std::string Link;                   // one complete link element (trusted HTML)
  std::vector<std::string> SubLinks;  // the dropdown's link elements
};

constexpr long long kGroupSize = 1000000;
inline long long groupBase(long long n) { return n / kGroupSize * kGroupSize; }
// A decimal integer, or 0 for text that is not one.
long long parseNumber(const std::string& text);

// The numbered section directories that exist in a site directory.
std::set<long long> sectionNumbers(const std::string& host);

std::optional<Anchor> sectionAnchor(const std::string& language, const std::string& host, long long index,
                                    const std::string& domain, const std::string& product, bool forNav);

std::vector<Anchor> sectionAnchors(const std::string& language, const std::string& host, long long base,
                                   long long length, const std::string& domain, const std::string& product);

// The section's title in language, else in "en"; false when neither exists.
bool readSectionText(const std::string& host, long long index, const std::string& stem, const std::string& language,
                     std::string& out);
bool sectionHas(const std::string& host, long long index, const char* marker);

// The names in one section directory: one listing answers every marker and
// title question of the section, where probing costs a call per name.
struct SectionFiles {
  std::set<std::string> names;
  bool has(const std::string& name) const { return names.count(name) != 0; }
  // Reads a file the listing holds; a page that asks twice reads it once.
  bool read(const std::string& host, long long index, const std::string& name, std::string& out) const;

 private:
  mutable std::map<std::string, std::string> texts_;
};
// Empty when the directory cannot be listed.
SectionFiles listSection(const std::string& host, long long index);
// What one page has listed of a site: its section numbers, and each section
// directory that it has looked into, so two scans of one page share them.
struct SiteListing {
  explicit SiteListing(std::string siteDirectory) : host(std::move(siteDirectory)), numbers(sectionNumbers(host)) {}
  std::string host;
  std::set<long long> numbers;
  std::map<long long, SectionFiles> sections;
  const SectionFiles& section(long long index);
};
std::vector<Anchor> sectionAnchors(const std::string& language, SiteListing& site, long long base, long long length,
                                   const std::string& domain, const std::string& product);

// readSectionText for a section already listed: only names it holds are read.
bool readSectionText(const SectionFiles& files, const std::string& host, long long index, const std::string& stem,
                     const std::string& language, std::string& out);

// The navigation bar and the language switcher as the template keys
// "anchors", "languages" and "languages_show".
void putNavigation(TemplateData& data, const std::vector<Anchor>& anchors, const std::vector<Language>& languages);

}  // namespace ostrivo
