// Numbered section directories and the navigation bar built from them.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrivo {

struct Anchor {
  std::string Link;                  // one complete link element (trusted HTML)
  std::vector<std::string> SubLinks;  // the dropdown's link elements
};

constexpr long long kGroupSize = 1000000;
inline long long groupBase(long long n) { return n / kGroupSize * kGroupSize; }
// A decimal integer, or 0 for text that is not one.
long long parseNumber(const std::string& text);

// The numbered section directories that exist in a site directory.
std::set<long long> sectionNumbers(const std::string& host);

std::optional<Anchor> getAnchor(const std::string& language, const std::string& host, long long index,
                                const std::string& domain, const std::string& product, bool forNav);

std::vector<Anchor> getAnchors(const std::string& language, const std::string& host, long long base, long long length,
                               const std::string& domain, const std::string& product);

// The section's title in language, else in "en"; false when neither exists.
bool readSectionText(const std::string& host, long long index, const std::string& stem, const std::string& language,
                     std::string& out);
bool sectionHas(const std::string& host, long long index, const char* marker);

}  // namespace ostrivo
