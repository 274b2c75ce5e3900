#include "pages/download_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "server/embedded.hpp"
#include "server/log.hpp"
#include "site/site.hpp"

namespace ostrivo {

namespace {

constexpr const char* kUnused = "NO_USED_FILE.TXT";
constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kKiB = 1024;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Each entry with the information stat gives through a link, so a link to a
// file lists as that file and a link to a directory as a directory.
bool listEntries(const std::string& dir, std::vector<DownloadEntry>& entries) {
  entries.clear();
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return false;
  int fd = ::dirfd(handle);
  while (dirent* raw = ::readdir(handle)) {
    DownloadEntry entry;
    entry.name = raw->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    entry.isDir = raw->d_type == DT_DIR;
    struct stat st {};
    if (::fstatat(fd, raw->d_name, &st, 0) == 0) {
      entry.hasInfo = true;
      entry.isDir = S_ISDIR(st.st_mode);
      entry.size = st.st_size;
      entry.mtimeNs = nanoseconds(st.st_mtim);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(handle);
  return true;
}

bool listedFile(const DownloadEntry& entry) { return !entry.isDir && entry.name != kUnused; }

std::string format(const char* pattern, auto... values) {
  int n = std::snprintf(nullptr, 0, pattern, values...);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, values...);
  return out;
}

std::string localDate(std::time_t t, const char* pattern) {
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
  std::string temp = dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
  std::string target = dir + "/" + name;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

// One generation per part directory at a time; directories that share a
// stripe merely wait for each other.
std::mutex& partLock(const std::string& dst) {
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(dst) % stripes.size()];
}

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

std::string getFileSize(std::int64_t x) {
  if (x > kMiB) return format("%.1fM", static_cast<double>(x) / kMiB);
  if (x <= kKiB) return format("%lldB", static_cast<long long>(x));
  return format("%.1fK", static_cast<double>(x) / kKiB);
}

bool datedName(const std::string& name, std::string& family, std::string& code) {
  std::size_t dash = name.rfind('-');
  std::size_t dot = name.rfind('.');
  if (dash == std::string::npos || dot == std::string::npos || dot < dash || dot - dash != 7) return false;
  family = name.substr(0, dash) + name.substr(dot);
  code = name.substr(dash + 1, 6);
  return true;
}

std::vector<std::string> descriptionKeys(const std::string& name) {
  std::vector<std::string> keys{name};
  for (std::size_t dash = name.rfind('-'); dash != std::string::npos; dash = dash ? name.rfind('-', dash - 1)
                                                                                    : std::string::npos)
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
  local.tm_mday -= 30;
  local.tm_hour = 12;  // noon: a daylight-saving shift cannot move the date
  local.tm_isdst = -1;
  return localDate(std::mktime(&local), "%y%m%d");
}

void sortFile(std::vector<DownloadEntry>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const DownloadEntry& a, const DownloadEntry& b) { return a.mtimeNs > b.mtimeNs; });
}

namespace {

// Prunes with a listing already made; true when a file was removed.
bool pruneListed(const std::string& src, std::vector<DownloadEntry> entries) {
  sortFile(entries);
  const std::string cutoff = pruneCutoff(std::time(nullptr));
  std::map<std::string, int> seen;
  bool removed = false;
  for (const DownloadEntry& entry : entries) {
    std::string family, code;
    if (!listedFile(entry) || !datedName(entry.name, family, code)) continue;
    if (++seen[family] <= 2 || !(code < cutoff)) continue;
    std::string path = src + "/" + entry.name;
    logJoined("del:", path);
    removed = ::unlink(path.c_str()) == 0 || removed;
  }
  return removed;
}

}  // namespace

void delDownloadFiles(const std::string& src) {
  std::vector<DownloadEntry> entries;
  if (!listEntries(src, entries)) {
    logf("read path error %s", src.c_str());
    return;
  }
  pruneListed(src, std::move(entries));
}

void genDownloadContent(const std::string& src, const std::string& dst, const std::string& product) {
  std::lock_guard<std::mutex> hold(partLock(dst));
  // One listing of the download directory serves the pruning and the
  // freshness check, unless the pruning changed the directory.
  std::vector<DownloadEntry> entries;
  bool listed = listEntries(src, entries);
  if (!listed) logf("read path error %s", src.c_str());
  else if (pruneListed(src, entries)) listed = listEntries(src, entries);
  logf("src=%s dst=%s", src.c_str(), dst.c_str());

  std::vector<DownloadEntry> partEntries;
  if (!listEntries(dst, partEntries)) {
    logf("read path error %s", dst.c_str());
    return;
  }
  std::int64_t partTime = 0;
  for (const DownloadEntry& entry : partEntries)
    if (entry.name != "download.txt") partTime = std::max(partTime, entry.mtimeNs / 1000000);

  if (!listed) {
    logf("read path error %s", src.c_str());
    return;
  }
  struct stat self {};
  std::int64_t sourceTime = ::stat(src.c_str(), &self) == 0 ? nanoseconds(self.st_mtim) / 1000000 : 0;
  for (const DownloadEntry& entry : entries) sourceTime = std::max(sourceTime, entry.mtimeNs / 1000000);
  if (!(partTime < sourceTime)) return;

  long long n = std::count_if(entries.begin(), entries.end(), listedFile);
  logf("%lld files in download path", n);
  sortFile(entries);

  std::string left, right;
  long long number = n, rows = 0;
  std::set<std::string> families;
  for (const DownloadEntry& entry : entries) {
    if (!listedFile(entry) || !entry.hasInfo) continue;
    std::string family, code;
    bool dated = datedName(entry.name, family, code);
    bool grey = dated && families.count(family);
    if (dated && !grey) families.insert(family);
    const std::string& shown = dated && !grey ? family : entry.name;
    std::time_t seconds = static_cast<std::time_t>(entry.mtimeNs / 1000000000);
    std::string row = format(grey ? kGreyRow : kPlainRow, product.c_str(), entry.name.c_str(),
                             static_cast<long long>(seconds), shown.c_str(), getFileSize(entry.size).c_str(),
                             localDate(seconds, "%Y-%m-%d").c_str(), downloadIcons(entry.name).c_str(), number,
                             description(src, entry.name).c_str());
    (rows < (n + 1) / 2 ? left : right) += row;
    --number;
    ++rows;
  }
  replaceFile(dst, "en.txt", left);
  replaceFile(dst, "en_right.txt", right);
}

}  // namespace ostrivo
