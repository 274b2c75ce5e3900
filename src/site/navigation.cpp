/*
 * Builds the links of the navigation bar from numbered section directories, in which small files
 * give the title and decide place and kind of link. A SiteListing holds the numbers found and
 * keeps each section's file names once they are read; sectionAnchors scans those numbers, and
 * anchorFrom turns one section into a link or drops it. putNavigation then hands the result to the
 * template.
 */
#include "site/navigation.hpp"

#include <map>

#include "base/strings.hpp"
#include "platform/files.hpp"
#include "site/site.hpp"

namespace ostrivo {

namespace {
// For host "site", index 5 and file "title_en.txt" this gives "site/5/title_en.txt".
std::string sectionPath(const std::string& host, long long index, const std::string& file) {
  return host + "/" + std::to_string(index) + "/" + file;
}
}  // namespace

// Text that is not a number counts as 0, and anchorFrom then marks section 0 as the current one.
long long parseNumber(const std::string& text) { return parseDecimal<long long>(text).value_or(0); }

// An unreadable site directory gives an empty set. The set is ordered, which the range scans in
// sectionAnchors rely on.
std::set<long long> sectionNumbers(const std::string& host) {
  std::set<long long> numbers;
  for (const std::string& name : listNames(host).value_or(std::vector<std::string>{})) {
    // "05" would be read as 5 and point at a directory of another name. The length test lets "0"
    // itself through.
    if (name.size() > 1 && name[0] == '0') continue;  // written without leading zeros
    if (name[0] == '+' || name[0] == '-') continue;   // and without a sign
    if (auto number = parseDecimal<long long>(name)) numbers.insert(*number);
  }
  return numbers;
}

// Tries the asked language first and English second; false means that neither file could be read.
bool readSectionText(const std::string& host, long long index, const std::string& stem, const std::string& language,
                     std::string& out) {
  return readFile(sectionPath(host, index, stem + "_" + language + ".txt"), out) ||
         readFile(sectionPath(host, index, stem + "_en.txt"), out);
}

// Only the presence of the file counts; its content is not read.
bool sectionHas(const std::string& host, long long index, const char* marker) {
  return pathExists(sectionPath(host, index, marker));
}

// A missing or unreadable directory gives an empty listing, so every later question about its
// files is answered with no.
SectionFiles listSection(const std::string& host, long long index) {
  SectionFiles files;
  if (auto names = listNames(host + "/" + std::to_string(index))) files.names.insert(names->begin(), names->end());
  return files;
}

// A name outside the listing costs no file access. A text is read once and then served from
// texts_; a failed read is not remembered, so the next call tries again.
bool SectionFiles::read(const std::string& host, long long index, const std::string& name, std::string& out) const {
  if (!has(name)) return false;
  auto it = texts_.find(name);
  if (it == texts_.end()) {
    std::string text;
    if (!readFile(sectionPath(host, index, name), text)) return false;
    it = texts_.emplace(name, std::move(text)).first;
  }
  out = it->second;
  return true;
}

// Same language fallback as the version above, but names and texts come from the listing, so a
// missing translation costs no attempt to open it.
bool readSectionText(const SectionFiles& files, const std::string& host, long long index, const std::string& stem,
                     const std::string& language, std::string& out) {
  const std::string own = stem + "_" + language + ".txt";
  const std::string en = stem + "_en.txt";
  return files.read(host, index, own, out) || files.read(host, index, en, out);
}

namespace {

// Returns nothing when the section belongs to the other place or has no title. The title comes in
// the asked language or else in English.
std::optional<Anchor> anchorFrom(const SectionFiles& files, const std::string& language, const std::string& host,
                                 long long index, const std::string& domain, const std::string& product, bool forNav) {
  // Multiples of kGroupSize, 0 included, head a group and skip the placement test. Of the other
  // sections, those with one of the two marker files appear on the bar, those with neither in a
  // submenu.
  const bool group = index % kGroupSize == 0;
  // Placement first: a section in the wrong place needs no title read.
  if (!group && forNav != (files.has("on_navbar.txt") || files.has("on_both.txt"))) return std::nullopt;
  std::string title;
  const std::string own = "title_" + language + ".txt";
  if (!files.read(host, index, own, title) && !files.read(host, index, "title_en.txt", title)) return std::nullopt;
  // Highlights the section that is being shown; product is its number as text.
  std::string style = index == parseNumber(product) ? "style='background-color:#404040;'" : "";
  const char* lang = language.c_str();
  if (group) {
    if (index == 0) return Anchor{formatText("<a href='/pages/%s' %s>%s</a>", lang, style.c_str(), title.c_str()), {}};
    // The quotient numbers the group: index 2 * kGroupSize links to /pages2/ followed by the
    // language.
    return Anchor{
        formatText("<a href='/pages%lld/%s' %s>%s</a>", index / kGroupSize, lang, style.c_str(), title.c_str()), {}};
  }
  // The https marker wins when both are there. With neither, scheme and domain stay empty and the
  // link remains on the current host.
  std::string scheme = files.has("on_https.txt") ? "https://" : files.has("on_http.txt") ? "http://" : "";
  std::string hostPart = scheme.empty() ? "" : domain;
  // Tested before the movie file, so a section with both is linked as a ready-made page. Section 7
  // in "en" gives /pub/7/?lang=en here, and /movie/en/7 or /page/en/7 below.
  if (files.has("index.html")) {
    std::string login = files.has("need_login.txt") ? "class='anchor_need_login'" : "";
    return Anchor{formatText("<a href='%s%s/pub/%lld/?lang=%s' %s %s>%s</a>", scheme.c_str(), hostPart.c_str(), index,
                             lang, style.c_str(), login.c_str(), title.c_str()),
                  {}};
  }
  const char* kind = files.has("movie.m3u8") ? "movie" : "page";
  return Anchor{formatText("<a href='%s%s/%s/%s/%lld' %s>%s</a>", scheme.c_str(), hostPart.c_str(), kind, lang, index,
                           style.c_str(), title.c_str()),
                {}};
}

}  // namespace

// Lists the directory anew on each call; for a whole bar, sectionAnchors shares the listings
// instead.
std::optional<Anchor> sectionAnchor(const std::string& language, const std::string& host, long long index,
                                    const std::string& domain, const std::string& product, bool forNav) {
  return anchorFrom(listSection(host, index), language, host, index, domain, product, forNav);
}

// Each anchor becomes one row under the repeated key "anchors", in the order given, with its
// submenu as a list of strings.
void putNavigation(TemplateData& data, const std::vector<Anchor>& anchors, const std::vector<Language>& languages) {
  for (const Anchor& anchor : anchors) {
    auto& item = data.add("anchors");
    item.set("Link", anchor.Link);
    item.setStrings("SubLinks", anchor.SubLinks);
  }
  for (const Language& language : languages)
    data.add("languages").set("Name", language.Name).set("Link", language.Link);
  data.set("languages_show", languagesShow(languages));
}

// The directory is listed at the first request for a number and the result kept, so files added
// later are not seen through the same SiteListing.
const SectionFiles& SiteListing::section(long long index) {
  auto it = sections.find(index);
  if (it == sections.end()) it = sections.emplace(index, listSection(host, index)).first;
  return it->second;
}

// For callers without a listing of their own: this one lives for a single call, so the bar
// reflects the directories as they are now.
std::vector<Anchor> sectionAnchors(const std::string& language, const std::string& host, long long base,
                                   long long length, const std::string& domain, const std::string& product) {
  SiteListing site(host);
  return sectionAnchors(language, site, base, length, domain, product);
}

std::vector<Anchor> sectionAnchors(const std::string& language, SiteListing& site, long long base, long long length,
                                   const std::string& domain, const std::string& product) {
  // One listing of the site tells which numbers can have entries at all, and
  // one listing per existing section serves both scans of this bar.
  const std::set<long long>& present = site.numbers;
  const std::string& host = site.host;
  // A number without a directory is turned down here, before section would try to list it.
  auto entry = [&](long long index, bool forNav) -> std::optional<Anchor> {
    if (!present.count(index)) return std::nullopt;
    return anchorFrom(site.section(index), language, host, index, domain, product, forNav);
  };
  std::vector<Anchor> bar;
  // Stops at the first group without an entry, so groups after a gap do not appear, and without
  // group 0 none does. As present is finite, the loop ends.
  for (long long group = 0;; group += kGroupSize) {
    auto groupEntry = entry(group, true);
    if (!groupEntry) break;
    // With group 0 and length 100 this covers 1 to 99; upper_bound leaves out the group itself.
    // Each link is put in front, so sections 1, 2 and 3 are listed as 3, 2, 1.
    for (auto it = present.upper_bound(group); it != present.end() && *it <= group + length - 1; ++it)
      if (auto sub = entry(*it, false)) groupEntry->SubLinks.insert(groupEntry->SubLinks.begin(), sub->Link);
    bar.push_back(std::move(*groupEntry));
  }
  // Both ends are included. These entries are appended after all groups, in ascending order.
  auto topLevel = [&](long long from, long long to) {
    for (auto it = present.lower_bound(from); it != present.end() && *it <= to; ++it)
      if (auto top = entry(*it, true)) bar.push_back(std::move(*top));
  };
  topLevel(1, length - 1);
  // For base 0 this range would equal the one before and show its entries twice. With base 200 and
  // length 100 it adds 201 to 299.
  if (base > 0) topLevel(base + 1, base + length - 1);
  return bar;
}

}  // namespace ostrivo
