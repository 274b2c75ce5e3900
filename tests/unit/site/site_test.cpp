// The content model: host and language choice and the site configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "site/site.hpp"
#include "support/temp_tree.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// Checks how a request picks a site directory and a language, and how a site's settings are read.
// The header table tests the language guess alone; the later tests build small sites in a
// temporary directory that is made current, because they pass relative names. A site offers the
// languages that have a corp_ file in its directory.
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
  // The tests run in a fixed order, not the header's: ja,zh gives cn although ja stands first.
  // What follows the first semicolon is not read, so en;q=0.8,zh-CN gives en.
  for (const auto& c : cases) EXPECT_EQ(langFromAcceptLanguage(c.header), c.code) << c.header;
}

// The current directory belongs to the whole process, so tests of this fixture must not run in
// parallel threads.
class InWorkingDirectory : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    old_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // The tree is left before the base class tears it down, and later tests start where this one
    // did.
    fs::current_path(old_);
    TempTree::TearDown();
  }
  static void touch(const fs::path& p, const std::string& text = "") {
    // A bare file name has an empty parent path, which is replaced by the current directory.
    fs::create_directories(p.parent_path().empty() ? "." : p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path old_;
};

TEST_F(InWorkingDirectory, HostChoosesItsDirectoryOrPub) {
  fs::create_directories("site.example");
  fs::create_directories("name:8080");
  fs::create_directories("pub");
  fs::create_directories("real");
  // The target is relative to the directory of the link, here the root itself.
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
  // The host is matched whole, port included: name:8080 finds its directory, but name alone falls
  // back to pub.
  for (const auto& c : cases) EXPECT_EQ(siteDirectoryOf(c.host), c.site) << c.host;
}

TEST_F(InWorkingDirectory, LanguageFollowsQueryRouteHeaderThenTheSiteOffer) {
  touch("pub/corp_cn.txt", "CN");
  touch("pub/corp_jp.txt", "JP");
  touch("pub/corp_en.txt", "EN");
  touch("onlytw/corp_tw.txt", "TW");
  // Written empty: the presence of the file makes the offer, not its text.
  touch("cnjp/corp_cn.txt");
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
    Context ctx;
    ctx.req.addField("Host", c.host);
    // An empty cell leaves the header out instead of sending it empty.
    if (*c.accept) ctx.req.addField("Accept-Language", c.accept);
    ctx.rawQuery = c.query;
    if (*c.route) ctx.params.emplace_back("lang", c.route);
    // For cnjp the route asks for tw, which is not offered; en is missing too, so jp is next.
    EXPECT_EQ(chooseLanguage(ctx), c.code) << c.host << " " << c.query << " " << c.route;
  }
}

TEST_F(InWorkingDirectory, SwitcherListsOfferedLanguagesInFixedOrder) {
  touch("s/corp_jp.txt");
  touch("s/corp_en.txt");
  auto list = languageSwitcher("s", [](const std::string& c) { return "/pages/" + c; });
  ASSERT_EQ(list.size(), 2u);
  // English leads although the Japanese file was written first.
  EXPECT_EQ(list[0].Name, "English");
  EXPECT_EQ(list[1].Name, "日本語");
  EXPECT_EQ(list[1].Link, "/pages/jp");
  EXPECT_EQ(languagesShow(list), "YES");
  list.pop_back();
  // With one language left there is nothing to switch to.
  EXPECT_EQ(languagesShow(list), "");
}

TEST_F(InWorkingDirectory, SiteConfigurationKeepsZeroForWhatIsMissing) {
  touch("s/conf.yaml", "style: 1\nhome: 7\n");
  touch("t/conf.yaml", "home: [broken\n");
  SiteSettings good, broken, missing;
  EXPECT_TRUE(good.readFrom("s/conf.yaml"));
  EXPECT_EQ(good.home, 7);
  EXPECT_EQ(good.style, 1);
  EXPECT_FALSE(broken.readFrom("t/conf.yaml"));
  // Broken YAML must not leave a half-read value behind.
  EXPECT_EQ(broken.home, 0);
  EXPECT_FALSE(missing.readFrom("u/conf.yaml"));
  EXPECT_EQ(pageTemplateName("pages"), "pages2");
}
