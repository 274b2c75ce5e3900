// Pure logic of the server core: names, languages, paths, routing, escaping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/context.hpp"
#include "server/router.hpp"
#include "server/static_files.hpp"
#include "server/templates.hpp"
#include "server/tls.hpp"
#include "site/site.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// Counts dots, not labels. "x.y.z" has two, so the part up to the first dot goes and "y.z" is
// left, while "y.z" has one and stays whole. "a.." also has two dots, so it becomes "." although
// nothing stands between them.
TEST(ServerName, ShortenedOnlyWithTwoOrMoreDots) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"x.y.z", "y.z"}, {"w.x.y.z", "x.y.z"}, {"y.z", "y.z"}, {"localhost", "localhost"}, {"", ""}, {"a..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(shortenServerName(c.in), c.out) << c.in;
}

// The order of the tests decides, not the order in the header: "ja,zh;q=0.5" gives cn although ja
// comes first. What follows the first semicolon is ignored, so "en;q=0.8,zh-CN" stays en. A header
// without a semicolon offers nothing to test, which is why a bare "zh-CN" falls back to en. Letter
// case does not matter.
TEST(AcceptLanguage, FirstMatchingTestBeforeTheFirstSemicolon) {
  struct Case { const char* header; const char* code; } cases[] = {
      {"zh-TW,zh;q=0.9", "tw"}, {"zh-CN,zh;q=0.9", "cn"}, {"ja,en-US;q=0.7", "jp"}, {"ja,zh;q=0.5", "cn"},
      {"zh-CN", "en"},          {"en-US,en;q=0.9", "en"}, {"", "en"},              {"ZH-tw,en;q=1", "tw"},
      {"en;q=0.8,zh-CN", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(langFromAcceptLanguage(c.header), c.code) << c.header;
}

// Gives each test an empty directory as its working directory, because the site functions under
// test take paths relative to it. The working directory belongs to the whole process, so these
// tests must not run side by side on threads; the process id in the name keeps separate processes
// apart.
class InWorkingDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("ostrivo-unit-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Step out before deleting, or the process would be left in a directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void touch(const fs::path& p, const std::string& text = "") {
    // A bare name such as "afile" has an empty parent path, so "." stands in for it.
    fs::create_directories(p.parent_path().empty() ? "." : p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path old_, dir_;
};

// The host must name an existing directory exactly, port included: "name:8080" is found but "name"
// falls back to pub. A link to a directory counts, a plain file does not. "." and ".." are refused
// even though they exist as directories.
TEST_F(InWorkingDirectory, HostChoosesItsDirectoryOrPub) {
  fs::create_directories("site.example");
  fs::create_directories("name:8080");
  fs::create_directories("pub");
  fs::create_directories("real");
  fs::create_directory_symlink("real", "linked");
  touch("afile");
  struct Case { const char* host; const char* site; } cases[] = {
      {"site.example", "site.example"}, {"name:8080", "name:8080"}, {"name", "pub"}, {"nothing", "pub"},
      {"", "pub"}, {".", "pub"}, {"..", "pub"}, {"a/b", "pub"}, {"a\\b", "pub"}, {"linked", "linked"},
      {"afile", "pub"},
  };
  for (const auto& c : cases) EXPECT_EQ(getHostDirectoryName(c.host), c.site) << c.host;
}

// The site's offer has the last word, even over the query: onlytw turns lang=en into tw. An offer
// is the mere existence of a corp file, as the empty ones in cnjp show; there tw is missing, and
// jp comes before cn in the fallback order.
TEST_F(InWorkingDirectory, LanguageFollowsQueryRouteHeaderThenTheSiteOffer) {
  touch("pub/corp_cn.txt", "CN");
  touch("pub/corp_jp.txt", "JP");
  touch("pub/corp_en.txt", "EN");
  touch("onlytw/corp_tw.txt", "TW");
  touch("cnjp/corp_cn.txt");
  touch("cnjp/corp_jp.txt");
  fs::create_directories("bare");
  struct Case { const char* host; const char* query; const char* route; const char* accept; const char* code; } cases[] = {
      {"pub", "lang=cn", "jp", "", "cn"},          // the query wins over the route
      {"pub", "lang=xx", "jp", "", "jp"},          // xx counts as absent
      {"pub", "lang=a%2Fb", "", "", "en"},         // a slash counts as absent
      {"pub", "", "", "ja,en;q=0.5", "jp"},
      {"pub", "", "tw", "", "en"},                 // not offered: first of en, jp, cn, tw
      {"cnjp", "", "tw", "", "jp"},
      {"onlytw", "lang=en", "", "", "tw"},
      {"bare", "lang=de", "", "", "de"},           // no corp files: the choice stands
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.req.set(http::field::host, c.host);
    // An empty string in the table means the header, or below it the route parameter, is left out
    // altogether.
    if (*c.accept) ctx.req.set(http::field::accept_language, c.accept);
    ctx.rawQuery = c.query;
    if (*c.route) ctx.params.emplace_back("lang", c.route);
    EXPECT_EQ(getLang(ctx), c.code) << c.host << " " << c.query << " " << c.route;
  }
}

// The jp file is made first, yet English leads the list, so the order does not come from the disk.
TEST_F(InWorkingDirectory, SwitcherListsOfferedLanguagesInFixedOrder) {
  touch("s/corp_jp.txt");
  touch("s/corp_en.txt");
  auto list = languageSwitcher("s", [](const std::string& c) { return "/pages/" + c; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "English");
  EXPECT_EQ(list[1].Name, "日本語");
  EXPECT_EQ(list[1].Link, "/pages/jp");
  EXPECT_EQ(languagesShow(list), "YES");
  // With a single language left there is nothing to switch to, and the flag turns empty.
  list.pop_back();
  EXPECT_EQ(languagesShow(list), "");
}

// A file that cannot be parsed and one that does not exist end alike: getConf returns false.
TEST_F(InWorkingDirectory, SiteConfigurationKeepsZeroForWhatIsMissing) {
  touch("s/conf.yaml", "style: 1\nhome: 7\n");
  touch("t/conf.yaml", "home: [broken\n");
  myConfig good, broken, missing;
  EXPECT_TRUE(good.getConf("s/conf.yaml"));
  EXPECT_EQ(good.Home, 7);
  EXPECT_EQ(good.Style, 1);
  EXPECT_FALSE(broken.getConf("t/conf.yaml"));
  EXPECT_EQ(broken.Home, 0);
  EXPECT_FALSE(missing.getConf("u/conf.yaml"));
  // Style 1 in s/conf.yaml gives the suffix 2.
  EXPECT_EQ(getTempateFileName("s", "pages"), "pages2");
}

// The second argument turns "+" into a space. An escape that is cut short or not hexadecimal
// yields no value at all, not a partial text. A backslash separates elements just as a slash does,
// but dots that are only part of a name, as in "..b", pass.
TEST(Paths, PercentDecodingAndDotDot) {
  EXPECT_EQ(percentDecode("/a%20b", false).value(), "/a b");
  EXPECT_EQ(percentDecode("a+b", true).value(), "a b");
  EXPECT_EQ(percentDecode("a+b", false).value(), "a+b");
  for (const char* bad : {"%", "%2", "%zz", "/a%g1"}) EXPECT_FALSE(percentDecode(bad, false)) << bad;
  EXPECT_TRUE(hasDotDotElement("/a/../b"));
  EXPECT_TRUE(hasDotDotElement(".."));
  EXPECT_TRUE(hasDotDotElement("/a/..\\b"));
  EXPECT_FALSE(hasDotDotElement("/a/..b/c.."));
}

// A named parameter takes exactly one non-empty segment. A catch-all takes the rest with its
// leading slash, so "/fixed/" gives "/" while "/fixed" has no slash to give and fails.
TEST(Routing, NamedAndCatchAllParameters) {
  std::vector<std::pair<std::string, std::string>> params;
  EXPECT_TRUE(Router::match("/page/:lang/:product", "/page/en/5", params));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].second, "5");
  EXPECT_FALSE(Router::match("/page/:lang/:product", "/page/en/5/6", params));
  EXPECT_FALSE(Router::match("/page/:lang/:product", "/page//5", params));
  EXPECT_TRUE(Router::match("/fixed/*filepath", "/fixed/css/page.css", params));
  // Index 0 held "en" after the first match; each successful match starts the list afresh.
  EXPECT_EQ(params[0].second, "/css/page.css");
  EXPECT_TRUE(Router::match("/fixed/*filepath", "/fixed/", params));
  EXPECT_EQ(params[0].second, "/");
  EXPECT_FALSE(Router::match("/fixed/*filepath", "/fixed", params));
  EXPECT_TRUE(Router::match("/", "/", params));
  EXPECT_FALSE(Router::match("/pages1", "/pages1x", params));
}

TEST(Routing, ChainOfMoreThanSixtyTwoStepsIsRefused) {
  Router router;
  for (int i = 0; i < 59; ++i) router.use([](Context&) { return true; });
  router.handle({http::verb::get}, "/", [](Context&) {});  // 2 + 59 + 1 = 62
  // A step added later also lengthens the chains of routes already registered, so this one would
  // make 63.
  EXPECT_THROW(router.use([](Context&) { return true; }), std::length_error);
}

// The templates must be loaded before the first render. Escaping depends on the place in the
// template, not on the field name: Link in anchors is a whole piece of HTML and goes out as it is,
// while Link in languages is an address, and one with the javascript scheme is kept out of the
// page.
TEST(Templates, PlainTextIsEscapedTrustedHtmlIsNot) {
  loadTemplates();
  TemplateData data;
  data.set("title", "<b>T</b>");
  data.set("HeadAdditional", "<meta name=\"x\">");
  data.set("lang", "en");
  auto& anchor = data.add("anchors");
  anchor.set("Link", "<a href='/page/en/5' >Five</a>");
  data.add("languages").set("Name", "English").set("Link", "javascript:alert(1)");
  data.add("languages").set("Name", "<i>cn</i>").set("Link", "/pages/cn");
  data.set("languages_show", "YES");
  std::string page = renderTemplate("page2.html", data);
  EXPECT_NE(page.find("<title>&lt;b&gt;T&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"x\">"), std::string::npos);
  EXPECT_NE(page.find("<a href='/page/en/5' >Five</a>"), std::string::npos);
  EXPECT_EQ(page.find("javascript:alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;i&gt;cn&lt;/i&gt;"), std::string::npos);
  // The entries are still in the data; the empty flag alone hides the list.
  data.set("languages_show", "");
  EXPECT_EQ(renderTemplate("page2.html", data).find("/pages/cn"), std::string::npos);
}
