// The server core: names, languages, paths, routing, escaping, the text
// helpers and the settings file; the connections' protocol glue (HTTP/2
// fields, answers that go on after their head).
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "answer_of.hpp"
#include "platform/memory.hpp"
#include "base/build_info.hpp"
#include "net/connection_budget.hpp"
#include "handlers/content_coding.hpp"
#include "http/context.hpp"
#include "base/digest.hpp"
#include "handlers/embedded.hpp"
#include "http/h2/codec.hpp"
#include "base/http_date.hpp"
#include "server/http_server.hpp"
#include "base/metrics.hpp"
#include "handlers/mime_types.hpp"
#include "handlers/multipart.hpp"
#include "http/router.hpp"
#include "app/server_settings.hpp"
#include "base/settings.hpp"
#include "handlers/static_files.hpp"
#include "base/strings.hpp"
#include "handlers/templates.hpp"
#include "net/tls.hpp"
#include "services/settings.hpp"
#include "site/site.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

// The leading label is cut through its first dot, but just when the name holds two dots or more:
// "w.x.y.z" loses one label and becomes "x.y.z", while "y.z" has a single dot and stays whole. The
// odd input "a.." also has two dots, so "a." goes and "." is left.
TEST(ServerName, ShortenedOnlyWithTwoOrMoreDots) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x.y.z", "y.z"}, {"w.x.y.z", "x.y.z"}, {"y.z", "y.z"}, {"localhost", "localhost"}, {"", ""}, {"a..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(shortenServerName(c.in), c.out) << c.in;
}

// The second argument of percentDecode decides what a plus sign means: a space when true, a plain
// character when false. The result is optional, and a malformed escape gives no value instead of
// being passed through.
TEST(Paths, PercentDecodingAndDotDot) {
  EXPECT_EQ(percentDecode("/a%20b", false).value(), "/a b");
  EXPECT_EQ(percentDecode("a+b", true).value(), "a b");
  EXPECT_EQ(percentDecode("a+b", false).value(), "a+b");
  // "%" and "%2" end before two digits have come; "%zz" and "/a%g1" have a character that is not
  // hexadecimal where a digit is due.
  for (const char* bad : {"%", "%2", "%zz", "/a%g1"}) EXPECT_FALSE(percentDecode(bad, false)) << bad;
  EXPECT_TRUE(hasDotDotElement("/a/../b"));
  EXPECT_TRUE(hasDotDotElement(".."));
  // A backslash separates elements just as a slash does, so ".." in front of one counts. The dots
  // must be the whole element, which is why "..b" and "c.." in the next check pass as ordinary
  // names.
  EXPECT_TRUE(hasDotDotElement("/a/..\\b"));
  EXPECT_FALSE(hasDotDotElement("/a/..b/c.."));
}

// The same params vector goes through all these calls. Index 0 holds the catch-all's value further
// down although "/page" matches filled the vector before, so a successful match must replace what
// is there rather than add to it.
TEST(Routing, NamedAndCatchAllParameters) {
  std::vector<std::pair<std::string, std::string>> params;
  EXPECT_TRUE(Router::match("/page/:lang/:product", "/page/en/5", params));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].second, "5");
  // A named parameter takes exactly one non-empty element: the extra "/6" has nothing to match it
  // here, and in the next line ":lang" would have to be empty.
  EXPECT_FALSE(Router::match("/page/:lang/:product", "/page/en/5/6", params));
  EXPECT_FALSE(Router::match("/page/:lang/:product", "/page//5", params));
  EXPECT_TRUE(Router::match("/fixed/*filepath", "/fixed/css/page.css", params));
  // A catch-all keeps the slash it starts at, so its value begins with "/" and is "/" for the bare
  // directory. Without that slash, as in "/fixed", there is nothing for it to take and the match
  // fails.
  EXPECT_EQ(params[0].second, "/css/page.css");
  EXPECT_TRUE(Router::match("/fixed/*filepath", "/fixed/", params));
  EXPECT_EQ(params[0].second, "/");
  EXPECT_FALSE(Router::match("/fixed/*filepath", "/fixed", params));
  EXPECT_TRUE(Router::match("/", "/", params));
  EXPECT_FALSE(Router::match("/pages1", "/pages1x", params));
}

// The routes share long prefixes ("/pages", "/pages1", "/page/", "/pag") so that a router that
// stops at a shared beginning, or prefers the wrong branch, shows up. Each handler writes its own
// name and parameters into seen, and the table compares that text.
TEST(Routing, EachPathReachesItsRouteAmongRoutesThatStartAlike) {
  Router router;
  std::string seen;
  // This makes a handler for a given name. The name is captured by value because the handler
  // outlives this call, while seen is shared by reference so that the loop below can read what the
  // last handler wrote.
  auto answer = [&seen](std::string name) {
    return [&seen, name](Context& ctx) {
      seen = name;
      for (const auto& [key, value] : ctx.params) seen += " " + key + "=" + value;
      ctx.sendEmpty(Status::Ok);
    };
  };
  router.handle({Method::Get}, "/", {}, answer("home"));
  router.handle({Method::Get}, "/pages/:lang", {}, answer("pages"));
  router.handle({Method::Get}, "/pages1", {}, answer("pages1"));
  router.handle({Method::Get}, "/pages1/:lang", {}, answer("pages1/lang"));
  router.handle({Method::Get}, "/page/:lang/:product", {}, answer("page"));
  router.handle({Method::Post}, "/page/:lang/:product", {}, answer("page post"));
  router.handle({Method::Get}, "/fixed/*filepath", {}, answer("fixed"));
  router.handle({Method::Get}, "/dir/", {}, answer("dir"));
  // The not-found handler also answers a known path asked for with a method that has no route: PUT
  // on "/page/cn/7" gives "none", although GET and POST are registered there.
  router.setNotFound({}, answer("none"));
  // The redirect works one way and needs a route that takes the longer path. "/pages1/" is not
  // sent back to "/pages1", and "/pages" is not sent to "/pages/", since ":lang" cannot be empty
  // there.
  struct Case {
    const char* method;
    const char* path;
    const char* seen;  // "" when redirected
    const char* location;
  } cases[] = {
      {"GET", "/", "home", ""},
      {"GET", "/pages/en", "pages lang=en", ""},
      {"GET", "/pages1", "pages1", ""},
      {"GET", "/pages1/jp", "pages1/lang lang=jp", ""},
      {"GET", "/page/en/5", "page lang=en product=5", ""},
      {"POST", "/page/cn/7", "page post lang=cn product=7", ""},
      {"PUT", "/page/cn/7", "none", ""},
      {"GET", "/fixed/css/a.css", "fixed filepath=/css/a.css", ""},
      {"GET", "/pag", "none", ""},
      {"GET", "/pages", "none", ""},
      {"GET", "/pages1x", "none", ""},
      {"GET", "/pages1/", "none", ""},
      {"GET", "/page/en", "none", ""},
      {"GET", "/pub/file4k.bin", "none", ""},
      // A path one slash short of a route is sent there.
      {"GET", "/dir", "", "/dir/"},
      {"GET", "/fixed", "", "/fixed/"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.req.setHead(c.method, c.path, 11, true);
    // The target has to be read before dispatch, and an ASSERT is used because routing a request
    // whose target was refused would say nothing about the routes.
    ASSERT_TRUE(readTarget(ctx));
    // A redirect runs no handler, so without this reset the redirected cases would still show the
    // name left by the case before.
    seen.clear();
    router.dispatch(ctx);
    EXPECT_EQ(seen, c.seen) << c.method << " " << c.path;
    EXPECT_EQ(ctx.res.header("Location"), c.location) << c.method << " " << c.path;
  }
}

// Builds a GET with one Range field, for handing straight to serveFile without a router or a
// connection.
Context rangeRequest(std::string_view range) {
  Context ctx;
  ctx.req.setHead("GET", "/", 11, true);
  ctx.req.addField("Range", range);
  return ctx;
}

TEST(Ranges, SuffixOfAnEmptyFileIsTheWholeEmptyFile) {
  // The process number in the directory's name keeps test programs that run at the same time out
  // of each other's files.
  fs::path dir = fs::temp_directory_path() / ("ostrivo-ranges-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both streams are temporaries, closed at the end of their own statement, so the files are
  // complete on disk before serveFile opens them. This one writes nothing and leaves a file of
  // zero bytes.
  std::ofstream(dir / "empty.txt").flush();
  std::ofstream(dir / "some.txt") << "abcdef";
  // The last bytes of an empty file: a plain 200 without Content-Range, not
  // a range that ends before it starts.
  Context empty = rangeRequest("bytes=-3");
  ASSERT_TRUE(serveFile(empty, dir / "empty.txt"));
  AnswerSeen emptyAnswer = answerOf(empty);
  EXPECT_EQ(emptyAnswer.status, Status::Ok);
  EXPECT_EQ(emptyAnswer.contentRange, "");
  EXPECT_EQ(emptyAnswer.body, "");
  // The same range of a file with bytes is still answered in part.
  Context some = rangeRequest("bytes=-3");
  ASSERT_TRUE(serveFile(some, dir / "some.txt"));
  AnswerSeen someAnswer = answerOf(some);
  EXPECT_EQ(someAnswer.status, Status::PartialContent);
  // The file has 6 bytes and the last 3 are asked for: the start is 6 - 3 = 3 and the end is the
  // last index, 5, which gives "def".
  EXPECT_EQ(someAnswer.contentRange, "bytes 3-5/6");
  EXPECT_EQ(someAnswer.body, "def");
  // Any start inside an empty file is past its end.
  Context from = rangeRequest("bytes=0-");
  ASSERT_TRUE(serveFile(from, dir / "empty.txt"));
  AnswerSeen fromAnswer = answerOf(from);
  EXPECT_EQ(fromAnswer.status, Status::RangeNotSatisfiable);
  // With no bytes in the file even index 0 is out of range, so the answer is 416, and its
  // Content-Range gives just the size, 0, after the star.
  EXPECT_EQ(fromAnswer.contentRange, "bytes */0");
  fs::remove_all(dir);
}

TEST(Routing, ChainOfMoreThanSixtyTwoStepsIsRefused) {
  Router router;
  MiddlewareChain chain(59, [](Context&) { return true; });
  router.handle({Method::Get}, "/", chain, [](Context&) {});  // 2 + 59 + 1 = 62
  // One more step makes 2 + 60 + 1 = 63, one above the limit. The refusal comes as an exception
  // when the route is registered, not when a request runs the chain, and the not-found chain is
  // held to the same limit.
  chain.push_back([](Context&) { return true; });
  EXPECT_THROW(router.handle({Method::Get}, "/x", chain, [](Context&) {}), std::length_error);
  EXPECT_THROW(router.setNotFound(chain, [](Context&) {}), std::length_error);
}

// Covers the three ways a value can reach the page: "title" and a language's name are escaped,
// "HeadAdditional" and an anchor's "Link" go in as they are, and a language's link is dropped when
// its scheme is javascript. A new field has to be put in the right group.
TEST(Templates, PlainTextIsEscapedTrustedHtmlIsNot) {
  // The templates have to be loaded before renderTemplate is asked for one by name.
  loadTemplates();
  TemplateData data;
  data.set("title", "<b>T</b>");
  data.set("HeadAdditional", "<meta name=\"x\">");
  data.set("lang", "en");
  auto& anchor = data.add("anchors");
  anchor.set("Link", "<a href='/page/en/5' >Five</a>");
  // Each add appends one more row to the list and returns it, and set returns the row again, so
  // two calls with the same list name give two languages.
  data.add("languages").set("Name", "English").set("Link", "javascript:alert(1)");
  data.add("languages").set("Name", "<i>cn</i>").set("Link", "/pages/cn");
  data.set("languages_show", "YES");
  std::string page = renderTemplate("page2.html", data);
  EXPECT_NE(page.find("<title>&lt;b&gt;T&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"x\">"), std::string::npos);
  EXPECT_NE(page.find("<a href='/page/en/5' >Five</a>"), std::string::npos);
  EXPECT_EQ(page.find("javascript:alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;i&gt;cn&lt;/i&gt;"), std::string::npos);
  // The rows of the list are still in the data; an empty value of this switch alone must take the
  // whole section, with its links, off the page.
  data.set("languages_show", "");
  EXPECT_EQ(renderTemplate("page2.html", data).find("/pages/cn"), std::string::npos);
}

TEST(Footer, VersionNameAndBuildDateOfThisBuild) {
  // The values themselves are the build's (the end-to-end suite compares
  // them with git describe); here their form and the footer built of them.
  EXPECT_FALSE(buildVersion().empty());
  // regex_match wants the whole text to fit, so a time or a suffix after the date would fail here
  // as well.
  EXPECT_TRUE(std::regex_match(buildDate(), std::regex(R"(\d{4}-\d{2}-\d{2})"))) << buildDate();
  EXPECT_EQ(versionName(), buildVersion() + "  Powered by Ostrivo " + buildDate());
}

// Strict means that the whole text has to be a number in range: blanks, a fraction, an exponent, a
// hexadecimal prefix, a doubled sign and a lone sign are all refused. A single leading plus or
// minus is allowed for signed types.
TEST(Decimal, StrictSigned64) {
  EXPECT_EQ(parseDecimal<std::int64_t>("0"), 0);
  EXPECT_EQ(parseDecimal<std::int64_t>("+7"), 7);
  // The smallest value has a magnitude one above the largest positive one, so it cannot be read as
  // a positive number and negated afterwards. The text 9223372036854775808 without its minus is in
  // the refused list below.
  EXPECT_EQ(parseDecimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal<std::int64_t>("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1.5", " 1", "1 ", "0x10", "--1", "1e3"})
    EXPECT_FALSE(parseDecimal<std::int64_t>(bad)) << bad;
}

TEST(Decimal, RangesAndUnsignedForms) {
  EXPECT_EQ(parseDecimal<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_FALSE(parseDecimal<std::int32_t>("2147483648"));
  EXPECT_EQ(parseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // Unsigned types take no sign at all, not even "+1" or "-0", although the signed form accepts
  // "+7". The first text is 2^64, one more than the largest value.
  for (const char* bad : {"18446744073709551616", "+1", "-0", "", "1-"})
    EXPECT_FALSE(parseDecimal<std::uint64_t>(bad)) << bad;
  // The two extra arguments narrow the range further than the type does: 101 and -1 both fit a
  // long long but lie just outside 0 to 100.
  EXPECT_EQ(parseDecimal<long long>("42", 0, 100), 42);
  EXPECT_FALSE(parseDecimal<long long>("101", 0, 100));
  EXPECT_FALSE(parseDecimal<long long>("-1", 0, 100));
}

TEST(Text, ReplaceCaseTrimAndHex) {
  // The column all is the text after replaceAll, first the text after replaceFirst. An empty
  // search text shows the two differ on purpose: replacing all leaves "keep" alone, replacing the
  // first puts "x" in front of it.
  struct Case {
    std::string text, from, to, all, first;
  } cases[] = {
      {"a/assets/b/assets/", "/assets/", "/x/_assets/", "a/x/_assets/b/x/_assets/", "a/x/_assets/b/assets/"},
      {"aaa", "a", "aa", "aaaaaa", "aaaa"},  // the replacement is not searched again
      {"none here", "zz", "y", "none here", "none here"},
      {"keep", "", "x", "keep", "xkeep"},
  };
  for (const auto& c : cases) {
    std::string all = c.text, first = c.text;
    replaceAll(all, c.from, c.to);
    replaceFirst(first, c.from, c.to);
    EXPECT_EQ(all, c.all) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
  }
  EXPECT_EQ(lower("MiXeD.JS"), "mixed.js");
  std::string appended = "Kept-";
  appendLower(appended, "Content-Type");
  EXPECT_EQ(appended, "Kept-content-type");  // what was there stays as it was
  EXPECT_EQ(trim(" \t a b\t "), "a b");
  // The length is given because the bytes start with a zero, at which a string made from the
  // literal alone would end. The byte ff has to come out as two digits, so it must not be widened
  // as a negative char.
  EXPECT_EQ(hexLower(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(formatText("%s-%lld", "a", 5LL), "a-5");
}

// The URL-safe form differs from the standard one in two ways: "-" and "_" stand for "+" and "/",
// and the padding is left off. The bytes fb ff fe split into the six-bit values 62, 63, 63, 62,
// which hits both replaced characters.
TEST(Base64, StandardPaddedAndUrlSafe) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.url);
    std::string back;
    EXPECT_TRUE(base64UrlDecode(c.url, back));
    EXPECT_EQ(back, c.bytes);
  }
  std::string out;
  // The URL-safe decoder does not accept the standard form: padding, "+" and "/" are refused. So
  // are a blank and a single character, which carries six bits and cannot make a byte.
  for (const char* bad : {"Zg=", "a", "ab+c", "ab/c", "a b"}) EXPECT_FALSE(base64UrlDecode(bad, out)) << bad;
}

TEST(Settings, KeysThatNoReaderAsksForAreUnknown) {
  SettingsFile file = SettingsFile::parse(
      "http: 8080\nhtps: 8443\nstatus_listen: \"127.0.0.1:9145\"\nwhisper_sweep: false\ndb_hots: x\n"
      "site_token_key: k\n");
  EXPECT_TRUE(file.parsed());
  ServerSettings server = ServerSettings::from(file);
  // Both readers work on the same file object, each taking its own keys, and unknownKeys is asked
  // after both have run. It then lists the two misspelt names, in the order of the file.
  ServiceSettings services = takeServiceSettings(file, server.domain);
  EXPECT_EQ(server.statusListen, "127.0.0.1:9145");
  EXPECT_FALSE(services.whisperSweep);
  EXPECT_EQ(services.siteTokenKey, "k");
  EXPECT_EQ(file.unknownKeys(), (std::vector<std::string>{"htps", "db_hots"}));
  const ServiceSettings defaults;
  EXPECT_TRUE(defaults.whisperSweep);  // on unless turned off
  // Text that is not valid YAML makes parsed() false, while an empty file counts as parsed: having
  // no settings is allowed.
  EXPECT_FALSE(SettingsFile::parse("[unclosed\n").parsed());
  EXPECT_TRUE(SettingsFile::parse("").parsed());
}

TEST(Settings, EachValueJudgedByItsDeclarationWithItsLine) {
  // Each expected problem is packed into one string, "line key: words", and the words may hold
  // several pieces divided by "; " that are looked for separately. The last column tells whether
  // any problem found must keep the server from starting; in this table a bad tls_min_version does
  // and bad ports or timeouts do not.
  struct Case {
    const char* text;
    std::vector<std::string> problems;  // "line key: words the message holds"
    bool stopsStart;
  } cases[] = {
      {"http: 8080\nhttps: 8443\ntls_min_version: \"1.3\"\nstatus_listen: \":9145\"\nheader_timeout: 0.5\n"
       "whisper_sweep: no\nworker_threads: 1024\ndb_password_quarn:\n",
       {},
       false},
      {"http: eighty\nhttps: 99999\n",
       {"1 http: \"eighty\" is not allowed; allowed: a port number from 1 to 65535",
        "2 https: \"99999\" is not allowed"},
       false},
      {"# comment\n\ntls_min_version: \"TLSv1.3\"\n", {"3 tls_min_version: allowed: one of \"1.0\", \"1.1\""}, true},
      {"tls_min_version: \"1.4\"\n", {"1 tls_min_version: \"1.4\" is not allowed"}, true},
      {"status_listen: 9145\n", {"1 status_listen: \"9145\" is not allowed; allowed: \"address:port\""}, false},
      {"header_timeout: -1\nidle_timeout: soon\nworker_threads: 1025\nmax_connections: 0\n",
       {"1 header_timeout: seconds above 0", "2 idle_timeout: \"soon\"", "3 worker_threads: from 1 to 1024",
        "4 max_connections: \"0\""},
       false},
      {"content_cache: maybe\ndomain: [a, b]\n",
       {"1 content_cache: true or false", "2 domain: a list is not allowed"},
       false},
      {"domian: example.org\nheader_timout: 5\nhtps: 1\nfoo: bar\n",
       {"1 domian: unknown setting \"domian\" (did you mean domain?)",
        "2 header_timout: (did you mean header_timeout?)", "3 htps: (did you mean https?)",
        "4 foo: unknown setting \"foo\": it is ignored"},
       false},
  };
  for (const auto& c : cases) {
    std::vector<SettingProblem> found = SettingsFile::parse(c.text).problems();
    // An ASSERT, because the loop below indexes c.problems by the position in found, which needs
    // the two lists to be equally long.
    ASSERT_EQ(found.size(), c.problems.size()) << c.text;
    bool stops = false;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const std::string& want = c.problems[i];
      // For "1 http: ..." the space is at 1 and the colon at 6, so the line is "1", the key is the
      // 6 - 1 - 1 = 4 characters from index 2, and the words start at 8, after the colon and its
      // blank.
      std::size_t space = want.find(' '), colon = want.find(": ");
      EXPECT_EQ(std::to_string(found[i].line), want.substr(0, space)) << c.text;
      EXPECT_EQ(found[i].key, want.substr(space + 1, colon - space - 1)) << c.text;
      // A loop of one pass: the braced list keeps the cut-off string alive for the whole body. A
      // string_view made directly from substr would point at a string already gone.
      for (std::string_view words : {want.substr(colon + 2)}) {
        // Each piece between "; " must be in the message.
        std::size_t at = 0;
        while (at <= words.size()) {
          std::size_t end = words.find("; ", at);
          std::string piece(words.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
          EXPECT_NE(found[i].message.find(piece), std::string::npos) << found[i].message << " lacks " << piece;
          // No further divider means that this piece was the last one. Otherwise the search goes
          // on two characters later, behind the "; ".
          if (end == std::string_view::npos) break;
          at = end + 2;
        }
      }
      // One problem that stops the start is enough, whatever the others say, so the flag is
      // gathered over the whole list.
      stops = stops || found[i].stopsStart;
    }
    EXPECT_EQ(stops, c.stopsStart) << c.text;
  }
  // A value that is not allowed leaves the default in the server's settings.
  ServerSettings settings = ServerSettings::from(SettingsFile::parse("header_timeout: -1\nworker_threads: 5000\n"));
  // Both values were in the file but out of range (-1 seconds, 5000 threads with 1024 allowed), so
  // the fields hold what they would hold without the file: 60 seconds, and 0 for the threads.
  EXPECT_EQ(settings.timeouts.header, std::chrono::milliseconds(60000));
  EXPECT_EQ(settings.workerThreads, 0u);
}

// Near means a slip or so away: two letters swapped ("domian"), one missing ("htps",
// "header_timout") or one too many ("idle_timeouts"), with case ignored. When nothing is close
// enough, as for "foo" and "ab", the answer is empty, so that no misleading name is suggested.
TEST(Strings, NearestNameForAMistypedOne) {
  const std::vector<std::string> names{"http", "https", "domain", "header_timeout", "idle_timeout", "db_host"};
  struct Case {
    const char* typed;
    const char* nearest;
  } cases[] = {{"domian", "domain"},
               {"htps", "https"},
               {"header_timout", "header_timeout"},
               {"HTTP", "http"},
               {"db_hots", "db_host"},
               {"foo", ""},
               {"ab", ""},
               {"idle_timeouts", "idle_timeout"}};
  for (const auto& c : cases) EXPECT_EQ(nearestName(c.typed, names), c.nearest) << c.typed;
}

// The counters live for the whole process, so the route labels here must not be counted by another
// test: the expected 2 and 1 are exact totals. Statuses are grouped by their hundreds, which is
// why 200 and 204 meet in class "2xx".
TEST(Metrics, CountersByLabelsRenderedWithTheirHelp) {
  metrics::countRequest("/page/:lang/:product", 200);
  metrics::countRequest("/page/:lang/:product", 204);
  metrics::countRequest("not_found", 410);
  auto& custom = metrics::counter("ostrivo_upload_bytes_total");
  // This counter has a name the server itself may count under, so the test notes the value it
  // finds and expects 5 more instead of a fixed number.
  std::uint64_t before = custom.load();
  custom += 5;
  EXPECT_EQ(&custom, &metrics::counter("ostrivo_upload_bytes_total"));  // one counter per name and labels
  // The callback hands over pairs of ready-made label text and value. A pair with empty labels is
  // rendered without braces, and whole values without a decimal point: "2", not "2.0".
  metrics::addGauge("ostrivo_test_gauge", "A gauge of the test.", [] {
    return std::vector<std::pair<std::string, double>>{{"side=\"a\"", 2}, {"", 0.5}};
  });
  std::string text = metrics::render();
  EXPECT_NE(text.find("# TYPE ostrivo_http_requests_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"/page/:lang/:product\",class=\"2xx\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"not_found\",class=\"4xx\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("ostrivo_upload_bytes_total " + std::to_string(before + 5) + "\n"), std::string::npos);
  EXPECT_NE(text.find("ostrivo_test_gauge{side=\"a\"} 2\nostrivo_test_gauge 0.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ostrivo_build_info{version=\"" + buildVersion() + "\",date=\"" + buildDate() + "\"} 1\n"),
            std::string::npos);
  // In a label's value the quote, the backslash and the newline are escaped, since any of them
  // written raw would break the line of the metrics text it stands in.
  EXPECT_EQ(metrics::labelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(Metrics, RequestCountsOfSeveralThreadsMeetInOneCounter) {
  std::thread other([] {
    for (int i = 0; i < 3; ++i) metrics::countRequest("/threads/:n", 500);
  });
  // The other thread is finished before anything is rendered, so its three counts must outlast it.
  // With the 503 counted here, class "5xx" comes to 3 + 1 = 4, and the 404 goes to a counter of
  // its own.
  other.join();
  metrics::countRequest("/threads/:n", 503);
  metrics::countRequest("/threads/:n", 404);
  std::string text = metrics::render();
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"/threads/:n\",class=\"5xx\"} 4\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ostrivo_http_requests_total{route=\"/threads/:n\",class=\"4xx\"} 1\n"), std::string::npos)
      << text;
}

// ListenPorts reads http first and https second and gives up at the first wrong type. So "http:
// eighty" leaves https at 443 even though 8443 was a good value.
TEST(Settings, PortsInOrderAndOtherKeysLeftToTheirReaders) {
  struct Case {
    const char* text;
    long long http, https;
    bool ok;
  } cases[] = {
      {"http: 8080\nhttps: 8443\n", 8080, 8443, true},
      {"http: 8080\nforeign: [1, 2]\n", 8080, 443, true},
      {"", 80, 443, true},
      {"http: eighty\nhttps: 8443\n", 80, 443, false},  // a wrong type stops the rest
      {"https: 8443\nhttp: [1]\n", 80, 443, false},     // in field order, whatever the file's order
      {"- just\n- a list\n", 80, 443, true},            // not a mapping: nothing is set
  };
  for (const auto& c : cases) {
    // A fresh object for each case, because a failed read leaves the fields as they were and the
    // expected 80 and 443 are the defaults.
    ListenPorts ports;
    EXPECT_EQ(ports.readFrom(SettingsFile::parse(c.text)), c.ok) << c.text;
    EXPECT_EQ(ports.httpPort, c.http) << c.text;
    EXPECT_EQ(ports.httpsPort, c.https) << c.text;
  }
  SettingsFile file = SettingsFile::parse("domain: example.org\ntls_min_version: [1]\ndb_port: 3307\n");
  ServerSettings settings = ServerSettings::from(file);
  // ServerSettings does not stop at a bad value as ListenPorts does: the list given for
  // tls_min_version spoils that one field, and the domain is still read.
  EXPECT_EQ(settings.domain, "example.org");
  EXPECT_EQ(settings.tlsMinVersion, "1.2");  // the bad value leaves the default
  unsigned port = 0;
  // Keys the server's settings have no use for stay in the file for whoever asks next. take
  // returns true and fills the variable here, and returns false for db_host, which the file does
  // not have.
  EXPECT_TRUE(file.take("db_port", port));
  EXPECT_EQ(port, 3307u);
  EXPECT_FALSE(file.take("db_host", port));
}

// The stream limit is tried on both sides of its range: 0 and 10001 are refused, 7 is taken. A
// refused value falls back to 100 and is not clamped to the nearest bound.
TEST(Settings, Http2IsOffByDefaultAndItsStreamLimitIsBounded) {
  ServerSettings defaults = ServerSettings::from(SettingsFile::parse(""));
  EXPECT_FALSE(defaults.http2);
  EXPECT_EQ(defaults.http2MaxStreams, 100u);
  ServerSettings set = ServerSettings::from(SettingsFile::parse("http2: true\nhttp2_max_streams: 7\n"));
  EXPECT_TRUE(set.http2);
  EXPECT_EQ(set.http2MaxStreams, 7u);
  // Values the declarations do not allow leave the defaults and are named.
  for (const char* text :
       {"http2: maybe\nhttp2_max_streams: 0\n", "http2_max_streams: 10001\n", "http2_max_streams: many\n"}) {
    SettingsFile file = SettingsFile::parse(text);
    ServerSettings bad = ServerSettings::from(file);
    EXPECT_FALSE(bad.http2) << text;
    EXPECT_EQ(bad.http2MaxStreams, 100u) << text;
    // Falling back must not be silent: each of these texts has to leave at least one problem to
    // report.
    EXPECT_FALSE(file.problems().empty()) << text;
  }
}

TEST(Settings, ConnectionTimeoutsInSecondsAndTheConnectionBudget) {
  using std::chrono::milliseconds;
  ServerSettings defaults = ServerSettings::from(SettingsFile::parse(""));
  EXPECT_EQ(defaults.timeouts.header, milliseconds(60000));
  EXPECT_EQ(defaults.timeouts.idle, milliseconds(75000));
  EXPECT_EQ(defaults.timeouts.body, milliseconds(60000));
  EXPECT_EQ(defaults.timeouts.send, milliseconds(60000));
  EXPECT_EQ(defaults.timeouts.tlsHandshake, milliseconds(10000));
  // No fixed number is expected for the default budget, just that it lets in at least one
  // connection. The fallback for "max_connections: 0" is compared with this same default further
  // down.
  EXPECT_GE(defaults.maxConnections, 1u);

  ServerSettings set = ServerSettings::from(SettingsFile::parse(
      "header_timeout: 2\nidle_timeout: 1.5\nbody_timeout: 0\nsend_timeout: soon\ntls_handshake_timeout: -3\n"
      "max_connections: 8\n"));
  EXPECT_EQ(set.timeouts.header, milliseconds(2000));
  EXPECT_EQ(set.timeouts.idle, milliseconds(1500));
  // Zero, negative and non-numbers leave the default.
  EXPECT_EQ(set.timeouts.body, milliseconds(60000));
  EXPECT_EQ(set.timeouts.send, milliseconds(60000));
  EXPECT_EQ(set.timeouts.tlsHandshake, milliseconds(10000));
  EXPECT_EQ(set.maxConnections, 8u);
  EXPECT_EQ(ServerSettings::from(SettingsFile::parse("max_connections: 0\n")).maxConnections, defaults.maxConnections);

  // The budget is the limit less a reserve, which is an eighth of the limit but at least 64: 256 -
  // 64 = 192, 1024 - 128 = 896, 65536 - 8192 = 57344. At 64 the reserve would take everything, so
  // half is used, and a limit of 1 still gives 1 where half would round down to 0.
  struct Case {
    std::uint64_t limit, budget;
  } cases[] = {
      {256, 192},         // the reserve is at least 64
      {1024, 896},        // and an eighth of larger limits
      {65536, 57344},     //
      {1048576, 917504},  //
      {64, 32},           // no room for the reserve: half
      {1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultMaxConnections(c.limit), c.budget) << c.limit;
}

// An element without q counts as 1, the highest q among the offered codings wins, and a q of 0
// rules a coding out even against a star: "*;q=0.5, br;q=0" leaves gzip at 0.5. An element with a
// malformed q is dropped whole, so "gzip;q=2" does not become gzip at 1.
TEST(ContentCoding, AcceptEncodingTable) {
  constexpr Coding I = Coding::Identity, G = Coding::Gzip, B = Coding::Brotli;
  // The fields are gzip, then brotli. An answer may exist in fewer forms than the client accepts,
  // and the choice is then made among those there are.
  const OfferedCodings both{true, true}, gzipOnly{true, false}, none{false, false};
  struct Case {
    const char* acceptEncoding;
    OfferedCodings offered;
    Coding expected;
  } cases[] = {
      {"", both, I},
      {"   ", both, I},
      {"gzip, deflate, br", both, B},
      {"gzip, deflate, br", gzipOnly, G},
      {"gzip, deflate, br", none, I},
      {"br;q=0.5, gzip", both, G},
      {"gzip;q=0.8, br;q=0.9", both, B},
      {"GZIP", both, G},
      {"x-gzip", both, G},
      {"br;q=0", gzipOnly, I},
      {"gzip;q=0, br;q=0", both, I},
      {"*", both, B},
      {"*;q=0.5, br;q=0", both, G},
      {"*;q=0", both, I},  // nothing acceptable: identity all the same
      {"identity", both, I},
      {"identity;q=1, gzip;q=0.5", both, I},
      {"identity;q=0, gzip;q=0.1", both, G},
      {"gzip;q=0.5, identity;q=0.5", both, G},  // a tie goes to the smaller form
      {"deflate, compress", both, I},
      {"gzip;q=2", both, I},        // q above 1: the element is dropped
      {"gzip;q=-1", both, I},
      {"gzip;q=0.1234", both, I},  // more than three decimals
      {"gzip;q=abc, br", both, B},
      {"gzip;q=", both, I},
      {"gzip; Q=0.3 , br ; q = 0.2", both, G},
      {"gzip;level=9", both, G},  // other parameters are ignored
      {",,, ;;; ,gzip,,", both, G},
      {"br;q=1.000", both, B},
      {"br;q=1.001", both, I},
      {"br;q=0.", both, I},
      {"\xff\xfe;q=1", both, I},
  };
  for (const auto& c : cases)
    EXPECT_EQ(negotiateCoding(c.acceptEncoding, c.offered), c.expected) << "Accept-Encoding: " << c.acceptEncoding;
  // A huge value full of unknown codings costs one pass and ends in identity.
  std::string huge;
  for (int i = 0; i < 20000; ++i) huge += "zz" + std::to_string(i) + ";q=0.5,";
  EXPECT_EQ(negotiateCoding(huge, both), I);
  // The long value ends in a comma, so the gzip appended to it is an element of its own. Its small
  // q still beats thousands of unknown codings with a higher one, which shows that the end of the
  // value is reached.
  EXPECT_EQ(negotiateCoding(huge + "gzip;q=0.01", both), G);
}

// Tags are compared as quoted wholes and W/ in front of one is disregarded, so "abcd" does not
// match "abc". Something unreadable in the list is skipped, and a good tag after it still counts.
TEST(ContentCoding, IfNoneMatchListsStarAndWeakTags) {
  struct Case {
    const char* ifNoneMatch;
    bool holds;
  } cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},  // weak comparison
      {"*", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",\"y\" ,W/\"abc\"", true},
      {"\"abcd\"", false},
      {"abc", false},  // unquoted: not a tag
      {"\"ab", false},
      {"\"x\", garbage, \"abc\"", true},
      {"", false},
      {",,,", false},
      {"\"abc-gz\"", false},  // another coding's tag
  };
  for (const auto& c : cases) EXPECT_EQ(ifNoneMatchHolds(c.ifNoneMatch, "\"abc\""), c.holds) << c.ifNoneMatch;
  EXPECT_EQ(codedEntityTag("abc", Coding::Identity), "\"abc\"");
  // The coding is part of the tag, inside the quotes, so a client that holds the brotli form
  // cannot be told that the gzip or plain form is unchanged.
  EXPECT_EQ(codedEntityTag("abc", Coding::Brotli), "\"abc-br\"");
}

namespace {

// Undoes gzip in one call, for comparing with the original text. It works for results up to the 1
// MiB buffer below; more would not end the stream and would fail the check.
std::string gunzip(const std::string& coded) {
  z_stream stream{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer, so raw
  // deflate or the zlib format would not pass as gzip here.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH promises that all input and enough room for the output are there already.
  // Z_STREAM_END then means the whole stream was read and its checksum was right.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// The brotli counterpart of gunzip, with the same 1 MiB bound on the result. The size variable
// goes in as the room available and comes back as the number of bytes decoded, to which the string
// is then cut.
std::string unbrotli(std::string_view coded) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(coded.size(), reinterpret_cast<const uint8_t*>(coded.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

Context codedRequest(std::string_view acceptEncoding, Method method = Method::Get) {
  Context ctx;
  ctx.req.setHead(method == Method::Head ? "HEAD" : "GET", "/", 11, true);
  // An empty argument leaves the field out altogether instead of sending it empty, which is how a
  // client without codings looks.
  if (!acceptEncoding.empty()) ctx.req.addField("Accept-Encoding", acceptEncoding);
  return ctx;
}

}  // namespace

TEST(ContentCoding, GeneratedAnswersCompressedOnlyWhenWorthIt) {
  // Long and repetitive on purpose: the page must be above the size from which compressing is
  // tried, and must really become smaller.
  std::string page = "<!doctype html><title>t</title>";
  for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + "</p>";
  // Compressed, decodes to the same bytes, and says so.
  for (auto [acceptEncoding, name] : {std::pair{"gzip", "gzip"}, std::pair{"br, gzip", "br"}}) {
    Context ctx = codedRequest(acceptEncoding);
    ctx.send(Status::Ok, "text/html; charset=utf-8", page);
    // finishGeneratedAnswer works on the answer send has put into the context, so it comes second.
    // It replaces the body by its coded form and sets the fields that go with it.
    finishGeneratedAnswer(ctx);
    EXPECT_EQ(ctx.res.header("Content-Encoding"), name);
    EXPECT_EQ(ctx.res.header("Vary"), "Accept-Encoding");
    EXPECT_LT(ctx.res.body.size(), page.size());
    EXPECT_EQ(std::string(name) == "gzip" ? gunzip(ctx.res.body) : unbrotli(ctx.res.body), page);
  }
  // Left alone: small bodies, images, HEAD, a client without codings, ranges.
  struct Case {
    const char* why;
    std::string body;
    const char* type;
    Method method;
    const char* acceptEncoding;
    // Vary tells caches that the answer depends on Accept-Encoding, so it is expected wherever
    // another client could have got a coded form: for the page sent uncoded and for HEAD, but not
    // for a small body or a picture, which go out plain to everyone.
    bool vary;
  } cases[] = {
      {"small", "<p>short</p>", "text/html", Method::Get, "gzip", false},
      {"image", page, "image/png", Method::Get, "gzip", false},
      {"head", page, "text/html", Method::Head, "gzip", true},
      {"identity client", page, "text/html", Method::Get, "", true},
  };
  for (const auto& c : cases) {
    Context ctx = codedRequest(c.acceptEncoding, c.method);
    ctx.send(Status::Ok, c.type, c.body);
    finishGeneratedAnswer(ctx);
    EXPECT_EQ(ctx.res.has("Content-Encoding"), false) << c.why;
    EXPECT_EQ(ctx.res.body, c.body) << c.why;
    EXPECT_EQ(ctx.res.has("Vary"), c.vary) << c.why;
  }
  // Revalidation: the tag of the form sent, 304 without a body for it.
  Context first = codedRequest("br");
  first.send(Status::Ok, "text/html", page);
  finishGeneratedAnswer(first);
  std::string tag(first.res.header("ETag"));
  // The last four characters are -br and the closing quote: the tag names the coding that was
  // sent, not just the page.
  EXPECT_EQ(tag.substr(tag.size() - 4), "-br\"");
  Context again = codedRequest("br");
  again.req.addField("If-None-Match", tag);
  // The answer is made in full again and then compared. The same page in the same coding gives the
  // same tag, so finishing it turns the 200 into a 304, which still carries the tag.
  again.send(Status::Ok, "text/html", page);
  finishGeneratedAnswer(again);
  EXPECT_EQ(again.res.status, Status::NotModified);
  EXPECT_EQ(again.res.header("ETag"), tag);
  Context changed = codedRequest("br");
  changed.req.addField("If-None-Match", tag);
  // The same request field against an edited page: the tag comes from the content, so it no longer
  // matches and the full answer goes out with a new one.
  changed.send(Status::Ok, "text/html", page + "<p>edited</p>");
  finishGeneratedAnswer(changed);
  EXPECT_EQ(changed.res.status, Status::Ok);
  EXPECT_NE(changed.res.header("ETag"), tag);

  Context ranged = codedRequest("gzip");
  // A partial body must go out untouched, since the range counts bytes of the form it was cut
  // from. Compressing it would make the Content-Range wrong.
  ranged.res.set("Content-Range", "bytes 0-9/100");
  ranged.send(Status::PartialContent, "text/html", page);
  finishGeneratedAnswer(ranged);
  EXPECT_EQ(ranged.res.body, page);
}

TEST(ContentCoding, CompiledInTextFilesCarryTheirSmallerForms) {
  const EmbeddedFile* css = findEmbeddedFile("css/page.css");
  // ASSERTs here, as the lines below read through the pointer and unpack both forms.
  ASSERT_NE(css, nullptr);
  ASSERT_FALSE(css->gzip.empty());
  ASSERT_FALSE(css->brotli.empty());
  EXPECT_EQ(gunzip(std::string(css->gzip)), css->data);
  EXPECT_EQ(unbrotli(css->brotli), css->data);
  // A coded form is stored with a file just when it saves something, so a form that is present has
  // to be smaller than the data. Files without one are skipped, not failed.
  for (const EmbeddedFile& file : embeddedFileList()) {
    if (!file.gzip.empty()) {
      EXPECT_LT(file.gzip.size(), file.data.size()) << file.path;
    }
    if (!file.brotli.empty()) {
      EXPECT_LT(file.brotli.size(), file.data.size()) << file.path;
    }
  }
  // Pictures are not compressed again.
  const EmbeddedFile* png = findEmbeddedFile("css/ball.png");
  ASSERT_NE(png, nullptr);
  EXPECT_TRUE(png->gzip.empty() && png->brotli.empty());
  // Tags: one per coding, from the content alone.
  EXPECT_EQ(embeddedEntityTag(*css, Coding::Identity), "\"" + sha256Hex(css->data).substr(0, 16) + "\"");
  EXPECT_NE(embeddedEntityTag(*css, Coding::Gzip), embeddedEntityTag(*css, Coding::Brotli));
}

// The connection budget and the streaming multipart parser.

namespace {

// A connection that notes each eviction by its number.
class RecordingConnection : public Connection {
 public:
  // All connections of one case write into the same vector, held by reference, so the vector must
  // outlive them and its order is the order of the evictions.
  RecordingConnection(int id, std::vector<int>& evictions) : id_(id), evictions_(evictions) {}
  void closeIfIdle() override {}
  void evict() override { evictions_.push_back(id_); }

 private:
  int id_;
  std::vector<int>& evictions_;
};

// One action on the budget and what must hold right after it: openAfter is the count of open
// places, and admitted the expected result of an Admit. Busy and Wait switch the connection's
// state, Leave gives its place back, and Drop destroys the connection without telling the budget.
struct BudgetStep {
  enum Op { Admit, Busy, Wait, Leave, Drop } op;
  int id;
  std::size_t openAfter;
  bool admitted = true;  // Admit only
};

struct BudgetCase {
  const char* name;
  std::uint64_t limit;
  std::vector<BudgetStep> steps;
  std::vector<int> evicted;  // in order
};

}  // namespace

TEST(ConnectionBudget, AdmitsEvictsAndReleasesPlaces) {
  using S = BudgetStep;
  // A newly admitted connection counts as waiting from that moment, so it can be evicted without a
  // Wait step. In the case about leaving from the middle, 2 leaves and 4 takes the free place;
  // then 5, 6 and 7 push out 1, 3 and 4, the order in which those began to wait.
  const BudgetCase cases[] = {
      {"under the limit every connection is admitted", 3, {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Admit, 3, 3}}, {}},
      {"at the limit the connection waiting longest makes room",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Admit, 3, 2}, {S::Admit, 4, 2}},
       {1, 2}},
      {"a busy connection is passed over, however old",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Admit, 3, 2}, {S::Admit, 4, 2}},
       {2, 3}},
      {"refused while every connection is busy, admitted once one waits again",
       2,
       {{S::Admit, 1, 1},
        {S::Admit, 2, 2},
        {S::Busy, 1, 2},
        {S::Busy, 2, 2},
        {S::Admit, 3, 2, false},
        {S::Wait, 2, 2},
        {S::Admit, 3, 2}},
       {2}},
      {"waiting again starts the wait anew",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Busy, 1, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 2}},
       {2}},
      {"waiting while waiting starts the wait anew too",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Wait, 1, 2}, {S::Admit, 3, 2}},
       {2}},
      {"leaving gives the place back, once",
       2,
       {{S::Admit, 1, 1}, {S::Admit, 2, 2}, {S::Leave, 1, 1}, {S::Leave, 1, 1}, {S::Admit, 3, 2}, {S::Admit, 4, 2}},
       {2}},
      {"a busy connection leaving makes room for a refused one",
       1,
       {{S::Admit, 1, 1}, {S::Busy, 1, 1}, {S::Admit, 2, 1, false}, {S::Leave, 1, 0}, {S::Admit, 2, 1}},
       {}},
      {"an evicted connection leaving again takes no other's place",
       1,
       {{S::Admit, 1, 1}, {S::Admit, 2, 1}, {S::Leave, 1, 1}, {S::Busy, 1, 1}, {S::Admit, 3, 1}},
       {1, 2}},
      {"a connection that left is not counted again by a change of its state",
       1,
       {{S::Admit, 1, 1}, {S::Leave, 1, 0}, {S::Wait, 1, 0}, {S::Admit, 2, 1}, {S::Admit, 3, 1}},
       {2}},
      {"leaving from the middle of the waiting ones keeps the others' order",
       3,
       {{S::Admit, 1, 1},
        {S::Admit, 2, 2},
        {S::Admit, 3, 3},
        {S::Leave, 2, 2},
        {S::Admit, 4, 3},
        {S::Admit, 5, 3},
        {S::Admit, 6, 3},
        {S::Admit, 7, 3}},
       {1, 3, 4}},
      {"a connection ending anyway gives its place without being called",
       1,
       {{S::Admit, 1, 1}, {S::Drop, 1, 1}, {S::Admit, 2, 1}, {S::Admit, 3, 1}},
       {2}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBudget budget(c.limit);
    std::vector<int> evicted;
    // These are the owning pointers. The budget must not keep a connection alive itself: once Drop
    // erases one here, the next Admit gets its place and no eviction is recorded for it.
    std::map<int, std::shared_ptr<RecordingConnection>> held;
    // The budget's calls name a connection by its address. The entry stays when the connection has
    // left or been evicted, so later steps can name one that holds no place any more, and the
    // budget must then do nothing.
    std::map<int, Connection*> raw;  // still named after its owner let go
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const BudgetStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Distinct instants, so that "waiting longest" names one connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      switch (step.op) {
        case S::Admit: {
          auto connection = std::make_shared<RecordingConnection>(step.id, evicted);
          // An eviction happens inside this call, so the number of the connection pushed out is
          // already in evicted when it returns, and the open count stays at the limit.
          EXPECT_EQ(budget.admit(connection), step.admitted);
          held[step.id] = connection;
          raw[step.id] = connection.get();
          break;
        }
        case S::Busy: budget.setWaiting(raw.at(step.id), false); break;
        case S::Wait: budget.setWaiting(raw.at(step.id), true); break;
        case S::Leave: budget.leave(raw.at(step.id)); break;
        case S::Drop: held.erase(step.id); break;
      }
      EXPECT_EQ(budget.open(), step.openAfter);
    }
    EXPECT_EQ(evicted, c.evicted);
  }
}

// The reactor keeps a record per socket for good (reused by the next
// socket); they come from packed blocks (server/reactor_records.hpp) instead
// of each being made among its connection's short-lived memory. Fails when
// an Asio version makes its records another way.
TEST(ReactorRecords, EachSocketsRecordComesFromPackedBlocksAndIsReused) {
  // The count is for the whole process and other loops may hold records, so everything below is
  // measured against this starting value.
  std::size_t before = packedRecordsInUse();
  {
    // The loop is declared before its sockets and in a block of its own: the sockets go first,
    // then the loop with its records, and the last check runs after both.
    asio::io_context loop(1);
    std::vector<tcp::socket> sockets;
    auto open = [&](int count) {
      for (int i = 0; i < count; ++i) {
        sockets.emplace_back(loop);
        sockets.back().open(tcp::v4());
      }
    };
    open(10);
    EXPECT_EQ(packedRecordsInUse(), before + 10);
    // Closing the sockets does not lower the count, because the reactor keeps their ten records to
    // hand out again. The four sockets opened next therefore need no new ones.
    sockets.clear();
    EXPECT_EQ(packedRecordsInUse(), before + 10) << "kept by the reactor";
    open(4);
    EXPECT_EQ(packedRecordsInUse(), before + 10) << "reused";
    sockets.clear();
  }
  EXPECT_EQ(packedRecordsInUse(), before) << "given back with the loop";
}

TEST(Multipart, FindsTheFilePartWhateverThePieceSizes) {
  // The file's data holds two near-delimiters, "--XBnot" and "--X", at the start of a line, and
  // both must come out as data. The line break before the real closing delimiter belongs to the
  // delimiter and must not. The text before the first and after the last delimiter is ignored.
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"a\\\"b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nline1\r\n--XBnot\r\n--X\r\n--XB--\r\nepilogue";
  // With pieces of 1 byte each delimiter and header line is split at every possible place; with
  // 1000 the whole body comes at once. The result has to be the same.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    std::string name, data;
    int ends = 0;
    // The first callback gets a part's header and says whether its data is wanted: "note" is
    // turned down, so its "hello" must not show up in data. The second gets the data in pieces,
    // with a flag on the last.
    MultipartParser parser(
        "XB",
        [&](const MultipartPartHeader& h) {
          if (h.name != "file0") return false;
          name = h.filename.value_or("?");
          return true;
        },
        [&](std::string_view d, bool end) {
          data += d;
          // Adds 1 when the flag is set, so that the end of the part is known to be told once and
          // not again for the epilogue.
          ends += end;
        });
    for (std::size_t i = 0; i < body.size(); i += piece) parser.feed(std::string_view(body).substr(i, piece));
    EXPECT_TRUE(parser.complete()) << piece;
    // The backslash in the header's quoted file name just protects the quote after it and is not
    // part of the name.
    EXPECT_EQ(name, "a\"b.txt");
    EXPECT_EQ(data, "line1\r\n--XBnot\r\n--X");
    EXPECT_EQ(ends, 1);
  }
}

TEST(Multipart, IncompleteOrBrokenBodiesAreNotComplete) {
  // In turn: a body cut off inside a part, characters after the boundary that make it no
  // delimiter, nothing at all, and text without a boundary. A caller has to ask complete() at the
  // end, since feed itself reports nothing here.
  for (std::string body :
       {std::string("--XB\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"a\"\r\n\r\ndata"),
        std::string("--XBgarbage"), std::string(""), std::string("no delimiter at all")}) {
    MultipartParser parser(
        "XB", [](const MultipartPartHeader&) { return true; }, [](std::string_view, bool) {});
    parser.feed(body);
    EXPECT_FALSE(parser.complete()) << body;
  }
  EXPECT_EQ(formBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(formBoundary("Multipart/Form-Data;boundary=xyz"), "xyz");
  EXPECT_FALSE(formBoundary("application/json"));
  EXPECT_FALSE(formBoundary("multipart/form-data"));
  // The extended form filename* is found under the plain name, and its percent-encoded UTF-8 is
  // decoded: E2 82 AC is the euro sign.
  EXPECT_EQ(headerParameter("form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC.txt", "filename"), "\xE2\x82\xAC.txt");
}

// Complete, failed and the part's data after feeding body in two pieces, the
// first `split` bytes long.
struct SplitOutcome {
  bool complete, failed;
  std::string data;
};
// The split must not lie beyond the body's length, as substr would throw; at either end one of the
// two pieces is empty, which the parser has to bear as well.
SplitOutcome feedSplit(const std::string& body, std::size_t split) {
  SplitOutcome out{};
  MultipartParser parser(
      "XB", [](const MultipartPartHeader&) { return true; }, [&](std::string_view d, bool) { out.data += d; });
  parser.feed(std::string_view(body).substr(0, split));
  parser.feed(std::string_view(body).substr(split));
  out.complete = parser.complete();
  out.failed = parser.failed();
  return out;
}

TEST(Multipart, BlanksAfterADelimiterGiveTheSameAnswerWhereverThePiecesEnd) {
  auto body = [](std::size_t blanks) {
    // The blanks stand between the boundary and its line break, where padding is allowed.
    return "--XB" + std::string(blanks, ' ') + "\r\nContent-Disposition: form-data; name=\"ab\"\r\n\r\nhello\r\n--XB--";
  };
  // A little padding is read past at every split point, even one inside it.
  const std::string some = body(100);
  // The upper end is included, so the body is also fed whole with an empty second piece.
  for (std::size_t split = 0; split <= some.size(); ++split) {
    SplitOutcome o = feedSplit(some, split);
    EXPECT_TRUE(o.complete) << split;
    EXPECT_EQ(o.data, "hello") << split;
  }
  // Too much padding fails the body whole or in pieces: split inside the
  // blanks (past the old limit of buffered bytes) and after them.
  const std::string lots = body(150);
  // The delimiter takes 4 bytes and the blanks 150, so they end at 154: splits at 145 and 150 fall
  // inside them, 160 falls behind them in the part's header, and the last feeds everything at
  // once. The outcome must not depend on how the network cuts the body.
  for (std::size_t split : {std::size_t{145}, std::size_t{150}, std::size_t{160}, lots.size()}) {
    SplitOutcome o = feedSplit(lots, split);
    EXPECT_TRUE(o.failed) << split;
    EXPECT_FALSE(o.complete) << split;
  }
}

// Content types and HTTP dates.

TEST(MimeTypes, ByExtensionThenByTheFirstBytes) {
  // Names are judged by what follows the last dot of the last path element, in any case:
  // "backup.tar.gz" is gzip, and "note.txt.bak" is unknown although it holds a known extension
  // further in.
  struct Case {
    const char* name;
    const char* type;  // "" when the extension says nothing
  } byName[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"a/b.c/app.Js", "text/javascript; charset=utf-8"},
      {"backup.tar.gz", "application/gzip"},
      {"clip.ts", "video/mp2t"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"dir.d/README", ""},  // the dot belongs to a directory
      {"archive.tgz", ""},   // unknown
      {"html", ""},          // no dot at all
      {"note.txt.bak", ""},  // only the last extension counts
  };
  for (const Case& c : byName) EXPECT_EQ(contentTypeByExtension(c.name), c.type) << c.name;

  // The heads are std::string with explicit lengths where they contain zero bytes, which would
  // otherwise end them. Such a byte makes the content binary, while tabs, form feeds and escape
  // characters still count as text. RIFF alone decides nothing; WEBP has to follow at byte 8.
  struct Sniff {
    std::string head;
    const char* type;
  } byBytes[] = {
      {" \r\n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<BODY>text", "text/html; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF1234WEBPVP8", "image/webp"},
      {"RIFF1234WAVEfmt", "text/plain; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04", "application/zip"},
      {"plain words\r\n\ttabbed\f\x1b[0m", "text/plain; charset=utf-8"},
      {std::string("text with a \0 byte", 18), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const Sniff& c : byBytes) EXPECT_EQ(sniffContentType(c.head), c.type) << c.head;
}

TEST(MimeTypes, EveryKnownExtensionInAnyCaseAndNothingNearIt) {
  const std::pair<const char*, const char*> known[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"apk", "application/vnd.android.package-archive"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},
      {"mp3", "audio/mpeg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  for (const auto& [extension, type] : known) {
    std::string ext = extension;
    std::string upper = ext, mixed = ext;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      // The cast matters because toupper is undefined for negative values, which a plain char may
      // have. The mixed form takes the capitals at even places: "html" becomes "HtMl".
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[i])));
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    for (const std::string& name : {"f." + ext, "dir/F." + upper, "a.b/c." + mixed, "." + ext})
      EXPECT_EQ(contentTypeByExtension(name), type) << name;
    // One letter more or less, or the extension without its dot, is not it.
    for (const std::string& name : {"f." + ext + "x", "f.x" + ext, "f." + ext.substr(1), "f" + ext, ext + "/f"}) {
      // Some near misses are themselves known: "mjs" without its first letter is "js". Those are
      // let through, and the rest must give no type.
      bool another = std::any_of(std::begin(known), std::end(known),
                                 [&](const auto& other) { return "f." + std::string(other.first) == name; });
      EXPECT_TRUE(another || contentTypeByExtension(name).empty()) << name;
    }
  }
  for (const char* name : {"f.", "f.woff2x", "f.verylongextension", ".", "", "a.html/"})
    EXPECT_EQ(contentTypeByExtension(name), "") << name;
}

// Formatting and parsing are checked against each other in the one form written today. The parser
// turns down the two older forms of HTTP dates, a trailing blank and a missing GMT, so the text
// has to fit exactly.
TEST(HttpDate, FormatsAndParsesTheOneHeaderForm) {
  struct Case {
    std::time_t time;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(httpDate(c.time), c.text);
    EXPECT_EQ(parseHttpDate(c.text), c.time) << c.text;
  }
  for (const char* other : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                            "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 06 Nov 1994 08:49:37", ""})
    EXPECT_FALSE(parseHttpDate(other)) << other;
}

TEST(HttpDate, TheSameTextAsTheCLibraryGivesForAnyTime) {
  // gmtime_r and strftime do the slow but trusted work here; httpDate must give the same text,
  // also before 1970 and in the five-digit year 10000.
  auto reference = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm));
  };
  // Days and years that calendars get wrong: leap days (2000 is a leap
  // year, 1900 and 2100 are not), the ends of months and years, and the
  // edges of the years written with four digits.
  std::vector<std::time_t> times = {
      0,         1,           59,           86399,        86400,      68169599,   68169600,   68255999,
      951782399, 951782400,   951868800,    978307199,    4107542399, 4107542400, 4107628800, -1,
      -86400,    -2208988800, 253402300799, 253402300800, 1709164800, 2147483647, 2147483648};
  // And a spread over the whole range, every second of a day included.
  for (std::time_t t = 0; t < 253402300800; t += 86400 * 97 + 3607) times.push_back(t);
  // The spread above moves by 97 days and 3607 seconds a step, so the day, the month and the time
  // of day all shift. This loop takes 86,400 seconds in a row, through a midnight, where a date
  // kept from one call to the next would be caught being stale.
  for (std::time_t t = 1765000000; t < 1765000000 + 86400; t += 1) times.push_back(t);
  // An ASSERT, so that a mistake is reported once for the first wrong time and not for tens of
  // thousands.
  for (std::time_t t : times) ASSERT_EQ(httpDate(t), reference(t)) << t;
}

// The HTTP/2 glue, driven by nghttp2's own client in memory: bytes from the
// client session go into the codec, the codec's output back to the client.

namespace {

// What the client has seen of one stream: the header fields in the order they came, the DATA bytes
// joined, and how the stream ended. closeCode means something once closed is set.
struct H2Answer {
  std::vector<std::pair<std::string, std::string>> head;
  std::string body;
  bool closed = false;
  std::uint32_t closeCode = 0;
};

class H2Client {
 public:
  // The window given here is announced in the first SETTINGS frame and limits how much DATA the
  // server may send on each stream before the client allows more: 0 stops bodies entirely. The
  // session keeps this object's address for its callbacks, so a client must stay where it was
  // made.
  explicit H2Client(std::uint32_t initialWindow = 65535) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
          // Indexing makes the stream's record on its first field, so the callbacks need no step
          // for a stream's beginning.
          static_cast<H2Client*>(user)->answers_[frame->hd.stream_id].head.emplace_back(
              std::string(reinterpret_cast<const char*>(name), nameLength),
              std::string(reinterpret_cast<const char*>(value), valueLength));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length, void* user) {
          static_cast<H2Client*>(user)->answers_[id].body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
          H2Answer& answer = static_cast<H2Client*>(user)->answers_[id];
          answer.closed = true;
          answer.closeCode = code;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session has copied the callbacks, so the table can go at once.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow};
    // Submitting just queues the frame; it goes out when exchange asks the session for its bytes.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // A GET with the given fields besides the pseudo-header fields, each
  // sent as a field of its own.
  std::int32_t get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // A local copy, because nghttp2 wants non-const pointers to names and values. The four
    // pseudo-header fields come first, as HTTP/2 requires, and the caller's fields follow in their
    // order.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":scheme", "https"}, {":path", path}, {":authority", "localhost"}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> head;
    for (auto& [name, value] : all)
      head.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    // With no flags set the names and values are copied, so the local strings may go when this
    // returns. No data provider means the request ends with its header. The result is the stream's
    // number, under which answer() finds what comes back.
    return nghttp2_submit_request(session_, nullptr, head.data(), head.size(), nullptr, nullptr);
  }

  // The connection's receive window grows by `bytes` (it starts at 64 KiB).
  void widenConnectionWindow(std::int32_t bytes) {
    // Stream 0 stands for the connection as a whole; widening it leaves the windows of the single
    // streams as they are.
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, bytes);
  }

  // Moves bytes both ways and runs what the codec posted, until nothing
  // moves. `drains`, when given, gets the sizes of the batches of each
  // drain of the codec's output.
  void exchange(Http2Codec& codec, asio::io_context& io, std::vector<std::vector<std::size_t>>* drains = nullptr) {
    // One round is client to codec, codec to client, then the posted work, which may produce more
    // output for the next round. A round in which nothing moved means both sides are done; the cap
    // of 1000 turns an endless exchange into a failure instead of a hang.
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      const std::uint8_t* data = nullptr;
      // The bytes belong to the session and are valid until its next call, so they go into the
      // codec at once.
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0; moved = true)
        codec.receive(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (drains) drains->emplace_back();
      // The codec gives its output batch by batch and an empty view when there is no more. Each
      // batch is consumed before the next is asked for.
      for (std::string_view out; !(out = codec.output()).empty(); moved = true) {
        if (drains) drains->back().push_back(out.size());
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
      }
      // After running out of work the io_context counts as stopped and poll would return at once
      // without running anything, so it is restarted in each round.
      io.restart();
      if (io.poll() > 0) moved = true;
      if (!moved) return;
    }
    ADD_FAILURE() << "the exchange never settled";
  }

  H2Answer& answer(std::int32_t id) { return answers_[id]; }

 private:
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Answer> answers_;
};

// Gathers the values in the order received, so a field sent twice shows up as two entries. HTTP/2
// field names are lower case, so the name asked for must be too.
std::vector<std::string> valuesOf(const H2Answer& answer, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : answer.head)
    if (n == name) values.push_back(v);
  return values;
}

}  // namespace

TEST(Http2Fields, CookiePiecesJoinedAndSetCookieFieldsKeptApart) {
  Router router;
  router.handle({Method::Get}, "/cookies", {}, [](Context& ctx) {
    ctx.res.add("Set-Cookie", "a=1; Path=/");
    ctx.res.add("Set-Cookie", "b=2; Secure");
    // Sends the joined Cookie field back as the body, which lets the client see exactly what the
    // handler was given.
    ctx.send(Status::Ok, "text/plain", std::string(ctx.header("Cookie")));
  });
  asio::io_context io;
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client;
  // A client may split its cookies into several fields (RFC 9113, 8.2.3):
  // the handler sees one field, the pieces joined with "; ".
  std::int32_t split = client.get("/cookies", {{"cookie", "a=1"}, {"x-between", "y"}, {"cookie", "b=2; c=3"}});
  // Two controls beside the split request: a single cookie field must stay as it is, and a request
  // without one must not pick up the cookies of the other streams on the connection.
  std::int32_t whole = client.get("/cookies", {{"cookie", "d=4"}});
  std::int32_t none = client.get("/cookies");
  client.exchange(*codec, io);
  EXPECT_EQ(client.answer(split).body, "a=1; b=2; c=3");
  EXPECT_EQ(client.answer(whole).body, "d=4");
  EXPECT_EQ(client.answer(none).body, "");
  // Set-Cookie cannot be joined with commas: each stays a field of its own.
  EXPECT_EQ(valuesOf(client.answer(split), "set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Secure"}));
  EXPECT_EQ(valuesOf(client.answer(split), ":status"), std::vector<std::string>{"200"});
}

TEST(Http2Streams, AStreamAfterAnotherSeesNothingOfItsRequestOrAnswer) {
  // What a handler sees of its request, and an answer field only the first
  // request asks for.
  Router router;
  // The handler writes everything it can see of the request into the body: method, path, query,
  // fields in order and parameters. Anything left over from an earlier stream would show up as
  // extra text.
  router.handle({Method::Get}, "/echo/:name", {}, [](Context& ctx) {
    std::string seen = std::string(ctx.method()) + " " + ctx.path + " ?" + ctx.rawQuery;
    ctx.req.forEachField([&](std::string_view name, std::string_view value) {
      seen.append(" ").append(name).append("=").append(value);
    });
    for (const auto& [key, value] : ctx.params) seen += " :" + key + "=" + value;
    if (!ctx.header("x-first").empty()) ctx.res.set("X-First", "yes");
    ctx.send(Status::Ok, "text/plain", seen);
  });
  asio::io_context io;
  auto exchangeOne = [&](const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    // A codec of its own each time: the streams' records outlive their
    // connection on this thread.
    auto codec =
        std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
    codec->start();
    H2Client client;
    std::int32_t first = client.get(path, fields);
    client.exchange(*codec, io);
    // Copied out, because the client and its answers end with this call.
    H2Answer answer = client.answer(first);
    EXPECT_TRUE(answer.closed) << path;
    return answer;
  };
  H2Answer first = exchangeOne("/echo/one?a=1", {{"x-first", "1"}, {"cookie", "c=1"}});
  // The expected text also fixes the order of the fields: the ordinary ones first, then Host, made
  // from :authority, then the joined Cookie.
  EXPECT_EQ(first.body, "GET /echo/one ?a=1 x-first=1 Host=localhost Cookie=c=1 :name=one");
  EXPECT_EQ(valuesOf(first, "x-first"), std::vector<std::string>{"yes"});
  H2Answer second = exchangeOne("/echo/two", {});
  EXPECT_EQ(second.body, "GET /echo/two ? Host=localhost :name=two");
  EXPECT_TRUE(valuesOf(second, "x-first").empty());

  // On one connection too, streams one after the other and side by side.
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client;
  // This stream is finished before the next two are opened, so its record can be taken up again; b
  // and c are then sent in the same exchange and are open together.
  std::int32_t a = client.get("/echo/a", {{"x-first", "1"}});
  client.exchange(*codec, io);
  std::int32_t b = client.get("/echo/b");
  std::int32_t c = client.get("/echo/c?q", {{"x-other", "2"}});
  client.exchange(*codec, io);
  EXPECT_EQ(client.answer(a).body, "GET /echo/a ? x-first=1 Host=localhost :name=a");
  EXPECT_EQ(client.answer(b).body, "GET /echo/b ? Host=localhost :name=b");
  EXPECT_EQ(client.answer(c).body, "GET /echo/c ?q x-other=2 Host=localhost :name=c");
  EXPECT_TRUE(valuesOf(client.answer(b), "x-first").empty());
  EXPECT_TRUE(valuesOf(client.answer(c), "x-first").empty());
}

TEST(Http2Output, BatchesEndAtWholeTlsRecordsWhileMoreWaitsAndLoseNoByte) {
  // Answers of 5,000 bytes, each of its own bytes, many more than one batch.
  Router router;
  router.handle({Method::Get}, "/bytes/:n", {}, [](Context& ctx) {
    // The body repeats one letter taken from the path, so bytes that ended up in the wrong answer
    // would be noticed.
    ctx.send(Status::Ok, "application/octet-stream", std::string(5000, ctx.param("n")[0]));
  });
  asio::io_context io;
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client(1 << 20);
  // Both windows are made wide: 60 answers of 5,000 bytes are 300,000 bytes, more than the
  // standard 65,535 of a connection. Otherwise flow control would cut the output, not the batch
  // size this test is about.
  client.widenConnectionWindow(1 << 24);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(client.get("/bytes/" + std::string(1, static_cast<char>('a' + i % 26))));
  std::vector<std::vector<std::size_t>> drains;
  client.exchange(*codec, io, &drains);
  // A batch followed by another in the same drain was cut while more
  // waited: it ends at a whole record of 16 KiB. The last of a drain holds
  // the rest, whatever its size.
  std::size_t cut = 0;
  for (const auto& batches : drains) {
    // The condition leaves out the last batch of the drain. Those before it must be full records
    // and at least three of them, 48 KiB.
    for (std::size_t i = 0; i + 1 < batches.size(); ++i, ++cut) {
      EXPECT_EQ(batches[i] % (16 * 1024), 0u) << "batch " << i << " of " << batches.size();
      EXPECT_GE(batches[i], 48 * 1024u);
    }
  }
  EXPECT_GE(cut, 2u);  // 300,000 bytes of answers cannot go out in one batch
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(client.answer(ids[i]).closed) << i;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not two strings of 5,000
    // letters.
    EXPECT_TRUE(client.answer(ids[i]).body == std::string(5000, static_cast<char>('a' + i % 26)))
        << "answer " << i << ": " << client.answer(ids[i]).body.size() << " bytes";
  }
}

namespace {

// A route whose answer is a stream of events: `stream` is its connection's
// end once opened, `closed` tells that the connection let it go.
struct EventRoute {
  std::shared_ptr<AnswerStream> stream;
  bool closed = false;
  // The handler keeps a pointer to this object, so the object must stay in place for as long as
  // the router can be asked for the path.
  void addTo(Router& router, const std::string& path) {
    router.handle({Method::Get}, path, {}, [this](Context& ctx) {
      ctx.res.status = Status::Ok;
      ctx.res.set("Content-Type", "text/event-stream");
      // Nothing is sent here, so the handler marks the request as answered itself. The head goes
      // out, and the connection then calls opened with the stream through which the body follows.
      ctx.answered = true;
      ctx.streamed.opened = [this](std::shared_ptr<AnswerStream> opened) { stream = std::move(opened); };
      ctx.streamed.closed = [this] { closed = true; };
    });
  }
};

}  // namespace

TEST(Http2Events, APeerThatNeverOpensItsWindowHoldsABoundedBacklogThenLosesTheStream) {
  Router router;
  EventRoute events;
  events.addTo(router, "/events");
  asio::io_context io;
  auto codec = std::make_shared<Http2Codec>(router, Http2Limits{}, "127.0.0.1", io.get_executor(), Http2Codec::Hooks{});
  codec->start();
  H2Client client(0);  // no byte of DATA may come
  std::int32_t id = client.get("/events");
  client.exchange(*codec, io);
  ASSERT_TRUE(events.stream);
  // The head arrives although the window is 0, since flow control holds back DATA alone.
  EXPECT_EQ(valuesOf(client.answer(id), ":status"), std::vector<std::string>{"200"});
  // The loop below sends one piece that counts as being sent and then fills the backlog behind it
  // with pieces of the same size. That is the most the stream may hold.
  const std::string piece(64 * 1024, 'e');
  std::size_t sent = 0;
  // Up to the backlog behind the piece being sent, the stream waits for the
  // window, and counts as an answer being sent (the send time limit
  // applies to it).
  for (; sent < piece.size() + kAnswerStreamBacklog; sent += piece.size()) events.stream->send(piece);
  client.exchange(*codec, io);
  EXPECT_FALSE(client.answer(id).closed);
  EXPECT_FALSE(events.closed);
  EXPECT_TRUE(codec->sendingAnswers());
  EXPECT_EQ(client.answer(id).body, "");
  // One piece more: the stream is cancelled and let go.
  events.stream->send(piece);
  // The sends are handed over through the loop, so their effect shows once exchange has run it.
  client.exchange(*codec, io);
  EXPECT_TRUE(client.answer(id).closed);
  // The client sees the stream reset with CANCEL, not ended as if the answer were complete. The
  // route is told through closed, so it stops producing events.
  EXPECT_EQ(client.answer(id).closeCode, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(events.closed);
  EXPECT_FALSE(codec->sendingAnswers());
  // The connection serves on.
  std::int32_t next = client.get("/events");
  client.exchange(*codec, io);
  EXPECT_EQ(valuesOf(client.answer(next), ":status"), std::vector<std::string>{"200"});
}

// An answer that goes on after its head, over HTTP/1.1: a real listener on
// the loopback address and a client socket that reads as the case says.

namespace {

// Binding to port 0 lets the kernel pick a free port. The probe is closed on return, which frees
// the number for the server that is about to use it.
unsigned short freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A plain HTTP listener with one route of events, on a thread of its own.
class EventServer {
 public:
  // The route is added and the server started before the thread runs the loop, so the setup needs
  // no locking. Afterwards events_ is changed on the loop's thread.
  explicit EventServer(std::chrono::milliseconds sendTimeout) {
    events_.addTo(router_, "/events");
    ServerOptions options;
    options.name = "http";
    options.port = freeLoopbackPort();
    options.timeouts.send = sendTimeout;
    port_ = options.port;
    server_ = std::make_shared<HttpServer>(std::vector<asio::io_context*>{&io_}, router_, options);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EventServer() {
    // The order matters: the server is asked to close within 5 seconds, the loop is stopped so
    // that run() returns, and the thread is joined before the members it works with are destroyed.
    server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    io_.stop();
    thread_.join();
  }

  // A client whose receive buffer is small, so that what it does not read
  // soon holds up the server's writes; returns once the stream is open.
  int openStream() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The small buffer has to be set before connect, because the window the client offers is
    // settled when the connection is made.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The answer's stream is made on the server's thread some time after the request was sent, and
    // send() uses it without checking, so the client is not handed out before it exists.
    EXPECT_TRUE(waitUntil([&] { return opened(); }, std::chrono::seconds(10)));
    return fd;
  }
  // The stream may be used from any thread (it is set once, before
  // openStream returns).
  void send(std::string piece) { events_.stream->send(std::move(piece)); }
  bool opened() {
    std::promise<bool> seen;
    // The question is put to the loop as a task, so the pointer is read on the thread that writes
    // it. Waiting for the result means this must not be called from the loop's own thread, which
    // would then wait for itself.
    asio::post(io_, [&] { seen.set_value(events_.stream != nullptr); });
    return seen.get_future().get();
  }
  bool closed() {
    std::promise<bool> seen;
    // Posted behind whatever was posted before, so the answer already takes earlier sends from the
    // same thread into account.
    asio::post(io_, [&] { seen.set_value(events_.closed); });
    return seen.get_future().get();
  }
  template <class Probe>
  static bool waitUntil(Probe probe, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // The probe runs before the clock is looked at, so it is tried at least once even with a very
    // short limit.
    while (!probe()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  // The loop is declared first and so destroyed last, after the server and the streams that use
  // it.
  asio::io_context io_;
  Router router_;
  EventRoute events_;
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Reads what has come, without waiting; false once the server has closed.
bool readWaiting(int fd, std::string& into, std::size_t most) {
  char buffer[8192];
  while (most > 0) {
    // MSG_DONTWAIT makes this one call return at once on a blocking socket. Asking for no more
    // than is left of most lets the caller set the pace of reading.
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most), MSG_DONTWAIT);
    if (n == 0) return false;
    // An empty socket is no end: the connection is still open and the caller may try again. Any
    // other error counts as closed.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    into.append(buffer, static_cast<std::size_t>(n));
    most -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// More than the kernel's socket buffers hold on the loopback interface
// (several MiB), so that a client that does not read holds the write up.
constexpr std::size_t kStallingPiece = 16 * 1024 * 1024;

TEST(HttpEvents, AClientThatStopsReadingIsCutBySendTimeoutOnceAWriteStalls) {
  EventServer server(std::chrono::milliseconds(300));
  int fd = server.openStream();
  // One piece, written while nothing waits behind it: only the send time
  // limit can end the stream (the idle limit is minutes away).
  server.send(std::string(kStallingPiece, 'e'));
  // The limit is 300 ms, and the 10 seconds allowed here just keep a slow machine from failing the
  // test.
  EXPECT_TRUE(EventServer::waitUntil([&] { return server.closed(); }, std::chrono::seconds(10)));
  ::close(fd);
}

TEST(HttpEvents, WhatWaitsBehindAStalledWriteIsBounded) {
  EventServer server(std::chrono::minutes(1));
  int fd = server.openStream();
  server.send(std::string(kStallingPiece, 'e'));
  // The pieces are taken in order on the connection's loop, before it
  // answers closed(): up to the backlog they wait...
  const std::string piece(64 * 1024, 'e');
  // The first large piece is being written and does not count; these fill the backlog to its limit
  // without passing it.
  for (std::size_t queued = 0; queued < kAnswerStreamBacklog; queued += piece.size()) server.send(piece);
  EXPECT_FALSE(server.closed());
  // ...one byte more lets the client go, long before the send time limit.
  server.send("x");
  // No waiting loop is needed: the extra byte is handled on the loop before the question, and the
  // send time limit is a minute away.
  EXPECT_TRUE(server.closed());
  ::close(fd);
}

TEST(HttpEvents, AClientThatReadsSlowlyButSteadilyGetsEveryByte) {
  EventServer server(std::chrono::milliseconds(300));
  int fd = server.openStream();
  // One large piece read 64 KiB every 10 ms: its write waits on the client
  // for several times the send time limit in all, but it keeps moving.
  const std::size_t total = kStallingPiece / 2;
  server.send(std::string(total, 'e'));
  std::string got;
  // Counts the bytes after the blank line that ends the head, and 0 until that line has come; the
  // 4 is the length of the line breaks themselves.
  auto bodyOf = [&got] {
    auto head = got.find("\r\n\r\n");
    return head == std::string::npos ? 0 : got.size() - head - 4;
  };
  auto started = std::chrono::steady_clock::now();
  // The loop ends when the server closes, when all bytes are there, or after 60 seconds. The 8 MiB
  // take at least 128 reads of 64 KiB with 10 ms between them, about 1.3 seconds against a limit
  // of 300 ms, so a limit on the whole write would cut it.
  for (bool open = true;
       open && bodyOf() < total && std::chrono::steady_clock::now() - started < std::chrono::seconds(60);) {
    open = readWaiting(fd, got, 64 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked before the client closes its socket, since the server would let the stream go after that
  // in any case.
  EXPECT_FALSE(server.closed());
  ::close(fd);
  EXPECT_EQ(bodyOf(), total);
}
