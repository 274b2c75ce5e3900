// The content model: host and language choice, the site configuration and
// asset relocation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "site/asset_relocation.hpp"
#include "site/site.hpp"
#include "support/temp_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// Checks the path from a request to its site: the host names a directory, the query, route and
// Accept-Language header name a language, and the corp_ files in the directory limit the choice.
// Further tests read the site settings and run the relocation of assets, which copies a tree and
// rewrites /assets/ in scripts and style sheets. Both fixtures work in a temporary tree; the first
// also makes it the current directory, while the second uses full paths.
TEST(AcceptLanguage, FirstMatchingTestBeforeTheFirstSemicolon) {
  struct Case {
    const char* header;
    const char* code;
  } cases[] = {
      {"zh-TW,zh;q=0.9", "tw"},
      {"zh-CN,zh;q=0.9", "cn"},
      {"ja,en-US;q=0.7", "jp"},
      {"ja,zh;q=0.5", "cn"},
      {"zh-CN", "en"},
      {"en-US,en;q=0.9", "en"},
      {"", "en"},
      {"ZH-tw,en;q=1", "tw"},
      {"en;q=0.8,zh-CN", "en"},
  };
  // ja,en-US gives jp, but ja,zh gives cn, so Chinese is tested before Japanese whatever the
  // header's order. Letter case does not matter, as ZH-tw shows, and a lone zh-CN without a
  // semicolon gives en.
  for (const auto& c : cases) EXPECT_EQ(langFromAcceptLanguage(c.header), c.code) << c.header;
}

// Lets a test name sites by relative path, as the functions it calls expect. The change of
// directory affects the whole process, so two such tests cannot share one process at the same
// time.
class InWorkingDirectory : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    // Saved before the change, or TearDown would have no way back.
    old_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // Runs before the base class's TearDown, so the process does not stand in a tree that is being
    // torn down.
    fs::current_path(old_);
    TempTree::TearDown();
  }
  static void touch(const fs::path& p, const std::string& text = "") {
    // The parent path of a bare name is empty, and "." stands in for it.
    fs::create_directories(p.parent_path().empty() ? "." : p.parent_path());
    // Opening the stream creates the file even when the text is empty.
    std::ofstream(p) << text;
  }
  fs::path old_;
};

TEST_F(InWorkingDirectory, HostChoosesItsDirectoryOrPub) {
  fs::create_directories("site.example");
  fs::create_directories("name:8080");
  fs::create_directories("pub");
  fs::create_directories("real");
  // The link's target is read from the link's own directory, so real means the one just made
  // beside it.
  fs::create_directory_symlink("real", "linked");
  touch("afile");
  struct Case {
    const char* host;
    const char* site;
  } cases[] = {
      {"site.example", "site.example"},
      {"name:8080", "name:8080"},
      {"name", "pub"},
      {"nothing", "pub"},
      {"", "pub"},
      {".", "pub"},
      {"..", "pub"},
      {"a/b", "pub"},
      {"a\\b", "pub"},
      {"linked", "linked"},
      {"afile", "pub"},
  };
  // A link to a directory is accepted and a plain file is not; names with either kind of slash,
  // and the two dot names, go to pub.
  for (const auto& c : cases) EXPECT_EQ(siteDirectoryOf(c.host), c.site) << c.host;
}

TEST_F(InWorkingDirectory, LanguageFollowsQueryRouteHeaderThenTheSiteOffer) {
  touch("pub/corp_cn.txt", "CN");
  touch("pub/corp_jp.txt", "JP");
  touch("pub/corp_en.txt", "EN");
  touch("onlytw/corp_tw.txt", "TW");
  touch("cnjp/corp_cn.txt");
  // Like the line above, an empty file, which still counts as an offer of its language.
  touch("cnjp/corp_jp.txt");
  fs::create_directories("bare");
  struct Case {
    const char* host;
    const char* query;
    const char* route;
    const char* accept;
    const char* code;
  } cases[] = {
      {"pub", "lang=cn", "jp", "", "cn"},                                 // the query wins over the route
      {"pub", "lang=xx", "jp", "", "jp"},                                 // xx counts as absent
      {"pub", "lang=a%2Fb", "", "", "en"},                                // a slash counts as absent
      {"pub", "", "", "ja,en;q=0.5", "jp"}, {"pub", "", "tw", "", "en"},  // not offered: first of en, jp, cn, tw
      {"cnjp", "", "tw", "", "jp"},         {"onlytw", "lang=en", "", "", "tw"},
      {"bare", "lang=de", "", "", "de"},  // no corp files: the choice stands
  };
  for (const auto& c : cases) {
    // A new context for each row keeps header fields and parameters of earlier rows out.
    Context ctx;
    ctx.req.addField("Host", c.host);
    if (*c.accept) ctx.req.addField("Accept-Language", c.accept);
    ctx.rawQuery = c.query;
    // An empty cell means that the route has no lang parameter at all.
    if (*c.route) ctx.params.emplace_back("lang", c.route);
    // The choice is made first and checked against the offer after: onlytw with lang=en ends at
    // tw, the one language it has.
    EXPECT_EQ(chooseLanguage(ctx), c.code) << c.host << " " << c.query << " " << c.route;
  }
}

TEST_F(InWorkingDirectory, SwitcherListsOfferedLanguagesInFixedOrder) {
  touch("s/corp_jp.txt");
  touch("s/corp_en.txt");
  // The function turns a language code into the link of its entry, so jp becomes /pages/jp.
  auto list = languageSwitcher("s", [](const std::string& c) { return "/pages/" + c; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "English");
  EXPECT_EQ(list[1].Name, "日本語");
  EXPECT_EQ(list[1].Link, "/pages/jp");
  EXPECT_EQ(languagesShow(list), "YES");
  list.pop_back();
  // A single language leaves no choice, so the switcher is not shown.
  EXPECT_EQ(languagesShow(list), "");
}

TEST_F(InWorkingDirectory, SiteConfigurationKeepsZeroForWhatIsMissing) {
  touch("s/conf.yaml", "style: 1\nhome: 7\n");
  touch("t/conf.yaml", "home: [broken\n");
  SiteSettings good, broken, missing;
  EXPECT_TRUE(good.readFrom("s/conf.yaml"));
  EXPECT_EQ(good.home, 7);
  EXPECT_EQ(good.style, 1);
  // The bracket is never closed, so the file exists but does not parse; the next case has no file
  // at all.
  EXPECT_FALSE(broken.readFrom("t/conf.yaml"));
  EXPECT_EQ(broken.home, 0);
  EXPECT_FALSE(missing.readFrom("u/conf.yaml"));
  EXPECT_EQ(pageTemplateName("pages"), "pages2");
}

// Holds a source tree and its copy for the relocation tests. A test writes files below src_, calls
// relocate() once or more and reads the results below dst_; the web prefix given to relocateAssets
// matches the place of dst_ under the root.
class RelocationTree : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    // Stops one level above the source, which first appears when a test writes a file.
    fs::create_directories(root_ / "S/5");
    src_ = (root_ / "S/5/assets").string();
    dst_ = (root_ / "S/5/_assets").string();
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(src_) / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes here, so a following relocate() sees the full text.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void relocate() { relocateAssets(src_, dst_, "/S/5/_assets/"); }
  // Sets a file's modification time to whole seconds plus milliseconds.
  static void setTime(const fs::path& p, time_t seconds, long millis) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value, with milliseconds scaled to nanoseconds.
    struct timespec times[2] = {{seconds, millis * 1000000}, {seconds, millis * 1000000}};
    // On failure this returns to the test, which then runs on with the old time.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  std::string src_, dst_;
};

TEST(AssetKind, OnlyExactLowerCaseJsAndCssAreRewritten) {
  struct Case {
    const char* name;
    bool rewritten;
  } cases[] = {
      {"app.js", true}, {"css/site.css", true},   {"app.JS", false}, {"site.Css", false},  {"a.min.js", true},
      {"js", false},    {"dir.js/readme", false}, {"x.json", false}, {"img/a.png", false}, {".css", true},
  };
  // The ending must match in lower case and include the dot: app.JS, site.Css and plain js are
  // copied unchanged.
  for (const auto& c : cases) EXPECT_EQ(isRewrittenAsset(c.name), c.rewritten) << c.name;
}

TEST_F(RelocationTree, ScriptsAndStyleSheetsRewrittenOtherFilesCopiedByteForByte) {
  // Holds a NUL and bytes that are not text, and /assets/ in the middle. The length 18 must be
  // given, since the NUL would otherwise end the string after 8 bytes.
  std::string png("\x89PNG\r\n\x1a\n\0/assets/\xff", 18);
  write("css/site.css", "body{background:url(/assets/img/a.png)} /assets/x /ASSETS/y");
  write("img/a.png", png);
  write("app.JS", "load('/assets/x.js')");
  write("main.js", "load('/assets/x.js')");
  write("a/b/c.txt", "deep /assets/");
  relocate();
  EXPECT_EQ(read(fs::path(dst_) / "css/site.css"),
            "body{background:url(/S/5/_assets/img/a.png)} /S/5/_assets/x /ASSETS/y");
  EXPECT_EQ(read(fs::path(dst_) / "img/a.png"), png);
  EXPECT_EQ(read(fs::path(dst_) / "app.JS"), "load('/assets/x.js')");
  EXPECT_EQ(read(fs::path(dst_) / "main.js"), "load('/S/5/_assets/x.js')");
  EXPECT_EQ(read(fs::path(dst_) / "a/b/c.txt"), "deep /assets/");
  // Nothing but the copies: no temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dst_))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dst_).string());
  // Sorted because the iterator returns entries in no fixed order; the expected list is in byte
  // order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/c.txt", "app.JS", "css/site.css", "img/a.png", "main.js"}));
}

TEST_F(RelocationTree, CopyOfTheSameMillisecondIsKeptAnEarlierOneIsRenewed) {
  write("a.txt", "new");
  relocate();
  fs::path source = fs::path(src_) / "a.txt", copy = fs::path(dst_) / "a.txt";
  // Text that the source never had: if it survives the next run, nothing was copied.
  std::ofstream(copy, std::ios::binary) << "marker";
  setTime(source, 1700000000, 123);
  setTime(copy, 1700000000, 123);
  relocate();
  EXPECT_EQ(read(copy), "marker");
  // Now 1 ms older than the source, which must be enough to renew the copy.
  setTime(copy, 1700000000, 122);
  relocate();
  EXPECT_EQ(read(copy), "new");
}

TEST_F(RelocationTree, MissingTreeLeavesAnEmptyCopyDirectory) {
  // Runs without any source, and must still create the copy directory.
  relocate();
  ASSERT_TRUE(fs::is_directory(dst_));
  EXPECT_TRUE(fs::is_empty(dst_));
}

TEST_F(RelocationTree, RemovedSourceFileStaysAndLinksAreNotFollowed) {
  write("gone.txt", "old");
  write("kept.txt", "k");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/secret.txt") << "secret";
  fs::create_directory_symlink(root_ / "outside", fs::path(src_) / "linked");
  // Points at a file outside the source, as the link above points at a directory, so both ways out
  // are tried.
  fs::create_symlink(root_ / "outside/secret.txt", fs::path(src_) / "file-link.txt");
  relocate();
  // The first run has already copied this file; the second must not take the copy away.
  fs::remove(fs::path(src_) / "gone.txt");
  relocate();
  EXPECT_EQ(read(fs::path(dst_) / "gone.txt"), "old");
  EXPECT_FALSE(fs::exists(fs::path(dst_) / "linked"));
  EXPECT_FALSE(fs::exists(fs::path(dst_) / "file-link.txt"));
}

TEST_F(RelocationTree, ParallelRelocationsOfOneTreeLeaveWholeCopies) {
  // At 1 MiB a write takes long enough for the six threads to meet in the same file.
  std::string big(1 << 20, 'x');
  // Built by appending: g++ 12 at -O3 warns falsely about "f" + std::string.
  auto name = [](int i) { return std::string("f").append(std::to_string(i)).append(".css"); };
  for (int i = 0; i < 8; ++i) write(name(i), big + "/assets/");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back([this] { relocate(); });
  // The copies are read after all threads have ended, so a wrong text is a lasting one.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(read(fs::path(dst_) / name(i)), big + "/S/5/_assets/");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dst_)) files += e.is_regular_file();
  // Eight sources give eight files; a leftover temporary file would raise the count.
  EXPECT_EQ(files, 8u);
}
