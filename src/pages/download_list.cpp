/*
 * Turns a download directory into two HTML fragments, one per column, and deletes outdated dated
 * files. Generation locks its part directory, lists the source, prunes it, compares modification
 * times and, when the source is newer, sorts the files and formats them as rows. Pruning and row
 * building both rely on the newest-first order, in which the first file met of a family is its
 * newest. Pruning comes before the time check, so old files go even when the fragments stay as
 * they are.
 */
#include "pages/download_list.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "handlers/embedded.hpp"
#include "platform/files.hpp"

namespace ostrivo {

namespace {

constexpr const char* kUnused = "NO_USED_FILE.TXT";
constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kKiB = 1024;

// "read path error <dir>": a download or part directory that cannot be listed.
constexpr const char* kReadPathError = "read path error %s";

// Each entry with the information stat gives through a link, so a link to a
// file lists as that file and a link to a directory as a directory.
bool listEntriesInto(const std::string& dir, std::vector<DownloadEntry>& entries) {
  auto listed = listEntries(dir);
  entries = listed ? std::move(*listed) : std::vector<DownloadEntry>{};
  return listed.has_value();
}

bool listedFile(const DownloadEntry& entry) { return !entry.info.isDirectory && entry.name != kUnused; }

std::string localDate(std::time_t t, const char* pattern) {
  // localtime_r fills the caller's own struct; localtime shares one, and lists for different part
  // directories can be built at the same time.
  struct tm local {};
  ::localtime_r(&t, &local);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, n);
}

std::string description(const std::string& src, const std::string& name) {
  std::string text;
  for (const std::string& key : descriptionKeys(name))
    if (readFile(src + "/desc/" + key + ".txt", text)) return text;
  return {};
}

// Readers of the part directory see the old fragment or the new one, never
// a part of one.
void replaceFile(const std::string& dir, const std::string& name, const std::string& content) {
  writeFileWhole(dir + "/" + name, content, {.mode = 0644, .exactMode = true});
}

// One generation per part directory at a time; directories that share a
// stripe merely wait for each other.
std::mutex& partLock(const std::string& dst) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(dst) % stripes.size()];
}

// Both row formats take the same nine arguments in the same order, because one formatText call
// serves them; change them together. The stamp is the modification time in seconds, so a file with
// a new time gets a new link.
constexpr const char* kPlainRow =
    "<div class='download'><div><a href='/pub/%s/files/%s?stamp=%lld'>%s</a></div><div "
    "class='size_time_icon'><span class='download_size'>%s</span>&nbsp;<span "
    "class='download_stamp'>%s</span>%s</div><div class='break_flex'></div><div class='download_desc'><font "
    "size=-1 color=WHITE>%lld</font>&nbsp;&nbsp;%s</div></div>\r\n";
constexpr const char* kGreyRow =
    "<div class='download'><div><a href='/pub/%s/files/%s?stamp=%lld'><font color=#808080>%s</font></a></div><div "
    "class='size_time_icon'><span class='download_size'>%s</span>&nbsp;<span "
    "class='download_stamp'>%s</span>%s</div><div class='break_flex'></div><div class='download_desc'><font "
    "size=-1 color=WHITE>%lld</font>&nbsp;&nbsp;%s</div></div>\r\n";

}  // namespace

std::string fileSizeText(std::int64_t x) {
  // The bounds belong to the smaller unit: 1024 gives "1024B" and 1025 "1.0K"; 1048576 gives
  // "1024.0K" and 1048577 "1.0M".
  if (x > kMiB) return formatText("%.1fM", static_cast<double>(x) / kMiB);
  if (x <= kKiB) return formatText("%lldB", static_cast<long long>(x));
  return formatText("%.1fK", static_cast<double>(x) / kKiB);
}

bool datedName(const std::string& name, std::string& family, std::string& code) {
  std::size_t dash = name.rfind('-');
  std::size_t dot = name.rfind('.');
  // A distance of seven leaves six characters between dash and dot: "tool-250802.zip" has them at
  // 4 and 11, giving "tool.zip" and "250802". "tool-250802.tar.gz" is not dated, as its last dot
  // stands too far off.
  if (dash == std::string::npos || dot == std::string::npos || dot < dash || dot - dash != 7) return false;
  family = name.substr(0, dash) + name.substr(dot);
  code = name.substr(dash + 1, 6);
  return true;
}

std::vector<std::string> descriptionKeys(const std::string& name) {
  std::vector<std::string> keys{name};
  // "a-b-1.zip" gives "a-b-1.zip", "a-b", "a" and, from the step below, "a-b-1". A dash at
  // position 0 has to end the loop: dash - 1 would wrap round to npos, and rfind would start again
  // from the end.
  for (std::size_t dash = name.rfind('-'); dash != std::string::npos;
       dash = dash ? name.rfind('-', dash - 1) : std::string::npos)
    keys.push_back(name.substr(0, dash));
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) keys.push_back(name.substr(0, dot));
  return keys;
}

std::string downloadIcons(const std::string& name) {
  std::vector<std::string> icons;
  std::size_t dash = name.find('-');
  if (dash != std::string::npos && dash > 0 && embeddedFile("css/" + name.substr(0, dash) + ".png"))
    icons.push_back(name.substr(0, dash) + ".png");
  auto has = [&](const char* part) { return name.find(part) != std::string::npos; };
  if (has("x86")) icons.push_back("32bit.png");
  if (has(".apk")) icons.push_back("apk.png");
  if (has(".pdf")) icons.push_back("pdf.png");
  if (has(".mp4")) icons.push_back("mp4.png");
  if (has(".exe") || has("windows") || has("-win")) icons.push_back("win.png");
  if (has(".zip")) icons.push_back("zip.png");
  if (has("linux")) icons.push_back("linux.png");
  if (icons.empty()) icons.push_back("blank.png");
  std::string markup;
  for (const std::string& icon : icons)
    markup += "<img src=/fixed/css/" + icon + " width=24px height=24px style='vertical-align:middle' alt='IMG' />";
  return markup;
}

std::string pruneCutoff(std::time_t now) {
  struct tm local {};
  ::localtime_r(&now, &local);
  // The day may fall to zero or below, and mktime carries it into the earlier month: on 1
  // September, 1 - 30 = -29 becomes 2 August.
  local.tm_mday -= 30;
  local.tm_hour = 12;  // noon: a daylight-saving shift cannot move the date
  // Lets mktime work out daylight saving for the earlier date instead of keeping today's.
  local.tm_isdst = -1;
  return localDate(std::mktime(&local), "%y%m%d");
}

void sortDownloads(std::vector<DownloadEntry>& files) {
  std::stable_sort(files.begin(), files.end(), [](const DownloadEntry& a, const DownloadEntry& b) {
    return a.info.modifiedNs > b.info.modifiedNs;
  });
}

namespace {

// Prunes with a listing already made; true when a file was removed.
bool pruneListed(const std::string& src, std::vector<DownloadEntry> entries) {
  sortDownloads(entries);
  const std::string cutoff = pruneCutoff(std::time(nullptr));
  std::map<std::string, int> seen;
  bool removed = false;
  for (const DownloadEntry& entry : entries) {
    std::string family, code;
    if (!listedFile(entry) || !datedName(entry.name, family, code)) continue;
    // The count stands first in the test so that it goes up for kept files too. With the cutoff
    // 250802, a family of 250901, 250715 and 250701, newest first, keeps two by count and loses
    // the third; a code equal to the cutoff stays. The order comes from the modification time, the
    // age from the name.
    if (++seen[family] <= 2 || !(code < cutoff)) continue;
    std::string path = src + "/" + entry.name;
    logJoined("del:", path);
    // removeFile stands first: after an earlier removal, || would otherwise skip the call.
    removed = removeFile(path) || removed;
  }
  return removed;
}

}  // namespace

void pruneOldDownloads(const std::string& src) {
  std::vector<DownloadEntry> entries;
  if (!listEntriesInto(src, entries)) {
    logf(kReadPathError, src.c_str());
    return;
  }
  pruneListed(src, std::move(entries));
}

void generateDownloadList(const std::string& src, const std::string& dst, const std::string& product) {
  std::lock_guard<std::mutex> hold(partLock(dst));
  // One listing of the download directory serves the pruning and the
  // freshness check, unless the pruning changed the directory.
  std::vector<DownloadEntry> entries;
  bool listed = listEntriesInto(src, entries);
  if (!listed) logf(kReadPathError, src.c_str());
  else if (pruneListed(src, entries)) listed = listEntriesInto(src, entries);
  logf("src=%s dst=%s", src.c_str(), dst.c_str());

  std::vector<DownloadEntry> partEntries;
  if (!listEntriesInto(dst, partEntries)) {
    logf(kReadPathError, dst.c_str());
    return;
  }
  std::int64_t partTime = 0;
  // The marker is left out, so touching it does not make the fragments look fresh. An empty part
  // directory leaves 0, which is older than any real source time.
  for (const DownloadEntry& entry : partEntries)
    if (entry.name != "download.txt") partTime = std::max(partTime, entry.info.modifiedMillis());

  if (!listed) {
    logf(kReadPathError, src.c_str());
    return;
  }
  // The directory's own time rises when a file is added, removed or renamed; the files' times
  // alone would miss a removal.
  auto self = fileInfo(src);
  std::int64_t sourceTime = self ? self->modifiedMillis() : 0;
  for (const DownloadEntry& entry : entries) sourceTime = std::max(sourceTime, entry.info.modifiedMillis());
  if (!(partTime < sourceTime)) return;

  long long n = std::count_if(entries.begin(), entries.end(), listedFile);
  logf("%lld files in download path", n);
  sortDownloads(entries);

  std::string left, right;
  // Numbers count down from n, so the newest file has the highest. The left column takes the first
  // (n + 1) / 2 rows: of five files, three go left and two right.
  long long number = n, rows = 0;
  std::set<std::string> families;
  for (const DownloadEntry& entry : entries) {
    if (!listedFile(entry) || !entry.hasInfo) continue;
    std::string family, code;
    bool dated = datedName(entry.name, family, code);
    // The first file of a family shows as the family name, say "tool.zip"; later ones show their
    // full name in grey. The link uses the real file name in both cases.
    bool grey = dated && families.count(family);
    if (dated && !grey) families.insert(family);
    const std::string& shown = dated && !grey ? family : entry.name;
    std::time_t seconds = static_cast<std::time_t>(entry.info.modifiedSeconds());
    std::string row =
        formatText(grey ? kGreyRow : kPlainRow, product.c_str(), entry.name.c_str(), static_cast<long long>(seconds),
                   shown.c_str(), fileSizeText(entry.info.size).c_str(), localDate(seconds, "%Y-%m-%d").c_str(),
                   downloadIcons(entry.name).c_str(), number, description(src, entry.name).c_str());
    (rows < (n + 1) / 2 ? left : right) += row;
    --number;
    ++rows;
  }
  // Both are written even when empty, which clears the rows of downloads that are gone.
  replaceFile(dst, "en.txt", left);
  replaceFile(dst, "en_right.txt", right);
}

}  // namespace ostrivo
