/*
 * Walks the current directory by relative paths and turns what it finds wrong into findings with a
 * path, a message and, where known, a line. checkWorkingDirectory opens one group for the top
 * level, from conf.yaml and cert/, and then one per site directory in sorted order; checkSite runs
 * the checks of a site and of its numbered sections. The checks append through a Collector to the
 * group at hand, so the order of the calls is the order of the printed lines. reportFindings
 * prints the groups, counts both levels and derives the exit status.
 */
#include "check/content_check.hpp"

#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cctype>
#include <set>

#include "base/settings.hpp"
#include "base/strings.hpp"
#include "net/tls.hpp"
#include "pages/download_list.hpp"
#include "platform/files.hpp"
#include "site/navigation.hpp"
#include "site/site.hpp"

namespace ostrivo {

namespace {

// A site offers a language when corp_<code>.txt exists in it. offeredLanguages keeps this order,
// so the findings about languages come out in it too.
constexpr const char* kLanguageCodes[] = {"en", "cn", "tw", "jp"};
// A certificate that ends sooner than this is worth a warning.
constexpr long kExpiryWarningSeconds = 30L * 24 * 3600;

// Refers to a list that its caller owns. The list must stay where it is while the Collector is in
// use: a vector that moves its elements would leave the reference dangling.
struct Collector {
  std::vector<Finding>& out;
  void error(std::string path, std::string message, int line = 0) {
    out.push_back({FindingLevel::Error, std::move(path), std::move(message), line});
  }
  void warning(std::string path, std::string message) {
    out.push_back({FindingLevel::Warning, std::move(path), std::move(message)});
  }
};

// False also when there is no information about the path, so a missing entry and one of another
// kind look the same to the callers.
bool isDirectory(const std::string& path) {
  auto info = fileInfo(path);
  return info && info->isDirectory;
}

bool isFile(const std::string& path) {
  auto info = fileInfo(path);
  return info && info->isRegular;
}

// Reads a file that is there; an unreadable one is an error of its own.
bool readExisting(const std::string& path, std::string& text, Collector& report) {
  if (readFile(path, text)) return true;
  // EACCES stands in when the failed read left errno at 0, whose text would read like a success.
  report.error(path, std::string("cannot be read: ") + std::strerror(errno ? errno : EACCES));
  return false;
}

// A directory that cannot be listed becomes an error finding and an empty list, so callers simply
// loop over nothing.
std::vector<std::string> namesIn(const std::string& dir, Collector& report) {
  auto names = listNames(dir);
  if (!names) {
    report.error(dir, std::string("cannot be listed: ") + std::strerror(errno ? errno : EACCES));
    return {};
  }
  return *names;
}

// conf.yaml of the working directory: parsed, every key one the server
// reads, every value one its setting allows.
void checkServerSettings(Collector& report) {
  // A missing file is only a warning, since the server can run on defaults; one that is there but
  // cannot be read is an error from readExisting.
  if (!pathExists("conf.yaml")) {
    report.warning("conf.yaml",
                   "missing: every setting has its default (ports 80 and 443, which need root or "
                   "CAP_NET_BIND_SERVICE); write conf.yaml with http: and https: to choose others");
    return;
  }
  std::string text;
  if (!readExisting("conf.yaml", text, report)) return;
  SettingsFile conf = SettingsFile::parse(text, "conf.yaml");
  // Any mistake stops the server's start; each is said with its line.
  for (const SettingProblem& problem : conf.problems())
    report.error("conf.yaml", problem.message + "; the server does not start", problem.line);
}

// Reads conf.yaml a second time and reports nothing, because checkServerSettings has the findings
// about that file. Without a readable file the name is localhost.
std::string domainOf() {
  std::string text;
  if (!readFile("conf.yaml", text)) return "localhost";
  SettingsFile conf = SettingsFile::parse(text, "conf.yaml");
  std::string domain = "localhost";
  conf.take("domain", domain);
  return domain;
}

// Seconds from now until the time; negative when it has passed.
long secondsUntil(const ASN1_TIME* when) {
  int days = 0, seconds = 0;
  // A null start time means now. Days and seconds come back with the same sign: a certificate that
  // ended a day and an hour ago gives -86400 - 3600 = -90000. A time that cannot be compared gives
  // 0, which checkCertificates counts as expired.
  if (!ASN1_TIME_diff(&days, &seconds, nullptr, when)) return 0;
  return static_cast<long>(days) * 86400 + seconds;
}

void checkCertificates(Collector& report) {
  const std::string domain = domainOf();
  if (!isFile("cert/" + domain + ".crt") || !isFile("cert/" + domain + ".key"))
    report.warning("cert/" + domain + ".crt",
                   "no default certificate pair: HTTPS handshakes for names without "
                   "a pair of their own fail; put the pair there, or set domain: to a "
                   "name that has one");
  // Comes after the warning about the default pair, so that warning is given even when there is no
  // cert directory at all.
  if (!isDirectory("cert")) return;
  // The set sorts the names, which keeps the report's order stable, and lets a key look up its
  // certificate by name.
  std::set<std::string> names;
  for (const std::string& name : namesIn("cert", report)) names.insert(name);
  for (const std::string& name : names) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // Split at the last dot, so example.org.crt gives the stem example.org and the extension .crt.
    std::string stem = name.substr(0, dot), ext = name.substr(dot);
    std::string certPath = "cert/" + stem + ".crt", keyPath = "cert/" + stem + ".key";
    if (ext == ".key" && !names.count(stem + ".crt")) {
      report.warning(keyPath, "a key without its certificate " + certPath + ": it is not used; add the certificate");
      continue;
    }
    // A key that has its certificate ends here without a finding: the pair is loaded once, when
    // the .crt name has its turn.
    if (ext != ".crt") continue;
    auto loaded = loadCertificatePair(certPath, keyPath);
    // The result holds either a message or the certificate, so the message has to be ruled out
    // before std::get takes the certificate.
    if (auto* error = std::get_if<std::string>(&loaded)) {
      report.error(certPath, "the pair does not load: " + *error);
      continue;
    }
    const auto& cert = std::get<std::shared_ptr<Certificate>>(loaded);
    long left = secondsUntil(X509_get0_notAfter(cert->leaf));
    // Exactly 0 seconds left counts as expired. The division in the warning drops the started day:
    // 29 days and 23 hours are 2588400 seconds, below the limit of 2592000, and are reported as 29
    // days.
    if (left <= 0) report.error(certPath, "expired");
    else if (left < kExpiryWarningSeconds)
      report.warning(certPath, "expires in " + std::to_string(left / 86400) +
                                   " days: put the renewed pair in its place and send SIGHUP (systemctl reload)");
  }
}

// The site directories: what has a favicon (served as a site), offers a
// language, is a link to a directory, and "pub".
std::vector<std::string> siteDirectories() {
  std::vector<std::string> sites;
  auto entries = listEntries(".");
  if (!entries) return sites;
  for (const DirEntry& entry : *entries) {
    // The directory test holds for links as well, so a link to a plain file never gets as far as
    // the link test on the next line.
    if (!entry.hasInfo || !entry.info.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    bool site = entry.name == "pub" || entry.info.isLink || pathExists(entry.name + "/favicon.ico");
    // Once site is true the remaining language files are not looked up.
    for (const char* code : kLanguageCodes) site = site || pathExists(entry.name + "/corp_" + code + ".txt");
    if (site) sites.push_back(entry.name);
  }
  // Makes the report's order independent of the order in which the directory lists its entries.
  std::sort(sites.begin(), sites.end());
  return sites;
}

// Only the existence of the file counts here: an empty one still offers its language, and
// checkSiteFiles warns about the blank name.
std::vector<std::string> offeredLanguages(const std::string& site) {
  std::vector<std::string> codes;
  for (const char* code : kLanguageCodes)
    if (pathExists(site + "/corp_" + code + ".txt")) codes.push_back(code);
  return codes;
}

void checkSiteFiles(const std::string& site, const std::vector<std::string>& languages, Collector& report) {
  // Being a link selects the message about a missing favicon: a linked site loses only the icon,
  // while a plain directory is not mounted without it.
  auto entry = linkInfo(site);
  bool link = entry && entry->isLink;
  if (!isFile(site + "/favicon.ico"))
    report.warning(site + "/favicon.ico",
                   link ? std::string("missing: /favicon.ico answers 404; add favicon.ico")
                        : "missing: the directory is not mounted, so none of its files (pictures, downloads, the "
                          "assets of ready-made pages) is served under /" +
                              site + (site == "pub" ? "/" : "/ or /pub/") + "; add favicon.ico");
  if (!isFile(site + "/logo.png"))
    report.warning(site + "/logo.png", "missing: the navigation bar shows a broken picture; add logo.png");
  if (languages.empty())
    report.warning(site + "/corp_en.txt",
                   "the site offers no language: pages show no company name and no language "
                   "switcher; add corp_en.txt holding the company name");
  for (const std::string& code : languages) {
    std::string path = site + "/corp_" + code + ".txt", name;
    if (!readExisting(path, name, report)) continue;
    // Finds nothing both in an empty file and in one of blanks and line ends only, so a file with
    // a single newline counts as empty too.
    if (name.find_first_not_of(" \t\r\n") == std::string::npos)
      report.warning(path, "the company name is empty: the navigation bar shows none; write it into the file");
  }
}

// `sections` holds the section numbers that exist in the site; home must be one of them or 0.
void checkSiteSettings(const std::string& site, const std::set<long long>& sections, Collector& report) {
  std::string path = site + "/conf.yaml", text;
  // The site's conf.yaml is optional, so its absence ends the check without a finding.
  if (!pathExists(path) || !readExisting(path, text, report)) return;
  SettingsFile conf = SettingsFile::parse(text, path);
  // A syntax error is reported alone: the return keeps the checks of single keys from running on a
  // file that was not parsed.
  if (!conf.parsed()) {
    report.error(path, conf.syntaxProblem().message + "; home and style count as 0", conf.syntaxProblem().line);
    return;
  }
  long long home = 0, style = 0;
  // A home that cannot be taken counts as 0, and 0 passes the test at the end, so it brings no
  // finding about a missing section.
  if (!conf.take("home", home)) home = 0;
  conf.take("style", style);
  for (const std::string& key : conf.unknownKeys()) {
    // An empty answer means that no known name is close; the hint is then left out of the message.
    std::string meant = nearestName(key, {"home", "style"});
    report.error(path, "unknown setting \"" + key + "\"" + (meant.empty() ? "" : " (did you mean " + meant + "?)") +
                           ": it is ignored");
  }
  if (home != 0 && !sections.count(home))
    report.error(path, "home names section " + std::to_string(home) + ", which does not exist");
}

// English titles stand in for missing ones everywhere but in ready-made
// pages, whose title has no fallback.
void checkTitles(const std::string& site, long long index, const std::vector<std::string>& languages,
                 Collector& report) {
  std::string dir = site + "/" + std::to_string(index);
  bool english = pathExists(dir + "/title_en.txt");
  // With no title in any offered language, one warning about the English file replaces a warning
  // per language. A site without languages skips this, and the loop below has nothing to do for it
  // either.
  if (!english && !languages.empty()) {
    bool any = false;
    for (const std::string& code : languages) any = any || pathExists(dir + "/title_" + code + ".txt");
    if (!any) {
      report.warning(dir + "/title_en.txt",
                     "no title in any offered language: the section is shown nowhere; add title_en.txt");
      return;
    }
  }
  bool readyMade = pathExists(dir + "/index.html");
  for (const std::string& code : languages) {
    // For a site in en and jp with only title_en.txt, an ordinary section gives no warning,
    // because English stands in; a ready-made page gives one for jp.
    if (pathExists(dir + "/title_" + code + ".txt") || (english && !readyMade)) continue;
    std::string path = dir + "/title_" + code + ".txt";
    if (readyMade)
      report.warning(path, "no title in " + code + ": the ready-made page in " + code + " (/pub/" +
                               std::to_string(index) + "/?lang=" + code +
                               ") shows READ_TITLE_FAILURE as its title; add title_" + code + ".txt");
    else if (code == "en")
      report.warning(path, "no title in en: the section is missing from pages in en; add title_en.txt");
    else
      report.warning(path, "no title in " + code + " nor in en: the section is missing from pages in " + code +
                               "; add title_" + code + ".txt or title_en.txt");
  }
}

// "/assets/<name>" references of a ready-made page whose file is not in assets/.
void checkAssetReferences(const std::string& dir, Collector& report) {
  // Called for the site directory itself as well as for its sections, so a missing index.html is
  // normal and ends the check silently.
  std::string page = dir + "/index.html", html;
  if (!pathExists(page) || !readExisting(page, html, report)) return;
  // Names looked up so far: a picture used ten times on the page gives one error, not ten.
  std::set<std::string> reported;
  const std::string marker = "/assets/";
  // The search goes on one character after the last hit, not after the name, so the early
  // continues in the body need no bookkeeping of their own.
  for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
    // Only the root path counts, not ".../x/assets/..." or "_assets/".
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(html[at - 1])) || html[at - 1] == '_' ||
                   html[at - 1] == '.' || html[at - 1] == '/'))
      continue;
    // The name ends at a quote, bracket, blank, ? or #, so "/assets/a.png?v=2" is looked up as
    // a.png. Where none of these follows, it runs to the end of the page.
    std::size_t end = html.find_first_of("\"'()<> \t\r\n?#", at + marker.size());
    std::string name = html.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
    // The insert stands last, so that only names which pass the other two tests enter the set; it
    // reports false for a repeated name.
    if (name.empty() || name.find("..") != std::string::npos || !reported.insert(name).second) continue;
    if (!isFile(dir + "/assets/" + name))
      report.error(page, "\"/assets/" + name + "\" names a file missing from " + dir + "/assets");
  }
}

// Each download of files/ belongs to a dated family, and each description
// names a download.
void checkDownloads(const std::string& dir, Collector& report) {
  std::string files = dir + "/files";
  if (!isDirectory(files)) return;
  // Gathered from all downloads before desc/ is read, since a description may belong to any of
  // them.
  std::set<std::string> keys;
  for (const std::string& name : namesIn(files, report)) {
    // The isFile test also drops the desc directory, which is itself a name in files/.
    if (name == "NO_USED_FILE.TXT" || !isFile(files + "/" + name)) continue;
    for (const std::string& key : descriptionKeys(name)) keys.insert(key);
    // Filled by datedName when the name has a date part; a date part of digits only passes.
    std::string family, code;
    // A name without a date is listed as it is and never pruned: nothing to say.
    if (datedName(name, family, code) && code.find_first_not_of("0123456789") != std::string::npos)
      report.warning(files + "/" + name, "the date \"" + code + "\" is not six digits (yymmdd): older versions of " +
                                             family + " are pruned by its byte order; rename it <name>-<yymmdd><ext>");
  }
  if (!isDirectory(files + "/desc")) return;
  for (const std::string& name : namesIn(files + "/desc", report)) {
    // At least five characters leave one or more in front of ".txt", so the subtraction cannot
    // wrap and the key is never empty.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
    if (!keys.count(name.substr(0, name.size() - 4)))
      report.warning(files + "/desc/" + name,
                     "describes no download in " + files + ": it is never shown; name it after a download");
  }
}

// Every segment (and nested playlist) that the playlist names by a relative address.
void checkPlaylist(const std::string& dir, Collector& report) {
  std::string playlist = dir + "/movie.m3u8", text;
  if (!readExisting(playlist, text, report)) return;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A view into text, which stays unchanged during the loop. The last line may lack its newline
    // and then runs to the end.
    std::string_view raw = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line(trim(raw));
    // Has to move on before the first continue below, or a skipped line would be read again
    // without end.
    start = end == std::string::npos ? text.size() : end + 1;
    // Tags and comments, paths from the root and full addresses name nothing inside this
    // directory.
    if (line.empty() || line[0] == '#' || line[0] == '/' || line.find("://") != std::string::npos) continue;
    // The query is no part of the file name: seg1.ts?x=1 is looked up as seg1.ts.
    std::string segment = line.substr(0, line.find_first_of("?#"));
    if (segment.find("..") != std::string::npos) continue;
    if (!isFile(dir + "/" + segment)) report.error(playlist, "names the missing segment " + segment);
  }
}

void checkSite(const std::string& site, Collector& report) {
  std::vector<std::string> languages = offeredLanguages(site);
  checkSiteFiles(site, languages, report);
  // Read before the settings are checked, because home is tested against these numbers.
  std::set<long long> sections = sectionNumbers(site);
  checkSiteSettings(site, sections, report);
  checkAssetReferences(site, report);
  for (long long index : sections) {
    std::string dir = site + "/" + std::to_string(index);
    if (!isDirectory(dir)) continue;
    checkTitles(site, index, languages, report);
    // An index.html takes precedence: the playlist of a section that has both is not looked at.
    if (pathExists(dir + "/index.html")) checkAssetReferences(dir, report);
    else if (pathExists(dir + "/movie.m3u8")) checkPlaylist(dir, report);
    checkDownloads(dir, report);
  }
}

}  // namespace

std::vector<SiteFindings> checkWorkingDirectory() {
  std::vector<SiteFindings> all;
  // The group with the empty site name is always first and is there on the early returns too, so
  // the result is never empty.
  all.push_back({"", {}});
  // Refers into the vector's first element, which the push_back in the loop below may move: every
  // use of top has to come before that loop.
  Collector top{all.front().findings};
  if (!listNames(".")) {
    top.error(".", std::string("cannot be listed: ") + std::strerror(errno));
    return all;
  }
  std::vector<std::string> sites = siteDirectories();
  // Either of the two is enough to go on. Without both, this one error replaces the warnings that
  // any unrelated directory would cause.
  if (!pathExists("conf.yaml") && sites.empty()) {
    top.error(".", "not a working directory: no conf.yaml and no site directory");
    return all;
  }
  checkServerSettings(top);
  checkCertificates(top);
  for (const std::string& site : sites) {
    all.push_back({site, {}});
    // Built anew after each push_back, so its reference points at the element's present place.
    Collector report{all.back().findings};
    checkSite(site, report);
  }
  return all;
}

int reportFindings(const std::vector<SiteFindings>& all, std::ostream& out) {
  int errors = 0, warnings = 0;
  for (const SiteFindings& site : all) {
    out << (site.site.empty() ? std::string("working directory") : "site " + site.site) << "\n";
    if (site.findings.empty()) out << "  ok\n";
    for (const Finding& finding : site.findings) {
      // Both labels below are seven characters wide, which lines up the paths.
      bool error = finding.level == FindingLevel::Error;
      (error ? errors : warnings)++;
      out << "  " << (error ? "error  " : "warning") << " " << finding.path;
      if (finding.line) out << ":" << finding.line;
      out << ": " << finding.message << "\n";
    }
  }
  // Only a count of exactly 1 takes the singular, as in "0 errors, 1 warning".
  out << errors << (errors == 1 ? " error, " : " errors, ") << warnings << (warnings == 1 ? " warning" : " warnings")
      << "\n";
  return errors > 0 ? 1 : 0;
}

}  // namespace ostrivo
