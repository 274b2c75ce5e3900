// The router: named and catch-all parameters, the route each path reaches
// and the bound on a chain's length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/context.hpp"
#include "http/router.hpp"

using namespace ostrivo;

TEST(Routing, NamedAndCatchAllParameters) {
  std::vector<std::pair<std::string, std::string>> params;
  EXPECT_TRUE(Router::match("/page/:lang/:product", "/page/en/5", params));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].second, "5");
  // A named parameter takes exactly one segment, and not an empty one: the extra "/6" and the
  // empty segment in "/page//5" both fail.
  EXPECT_FALSE(Router::match("/page/:lang/:product", "/page/en/5/6", params));
  EXPECT_FALSE(Router::match("/page/:lang/:product", "/page//5", params));
  EXPECT_TRUE(Router::match("/fixed/*filepath", "/fixed/css/page.css", params));
  // Index 0 held "en" after the first match. Finding the new value there shows that values of an
  // earlier match do not stay in front when the vector is used again.
  EXPECT_EQ(params[0].second, "/css/page.css");
  EXPECT_TRUE(Router::match("/fixed/*filepath", "/fixed/", params));
  // The catch-all value keeps its leading slash, so it is "/" at the shortest; "/fixed" without
  // the slash does not match.
  EXPECT_EQ(params[0].second, "/");
  EXPECT_FALSE(Router::match("/fixed/*filepath", "/fixed", params));
  EXPECT_TRUE(Router::match("/", "/", params));
  EXPECT_FALSE(Router::match("/pages1", "/pages1x", params));
}

TEST(Routing, EachPathReachesItsRouteAmongRoutesThatStartAlike) {
  Router router;
  std::string seen;
  // The returned handler outlives this call, so it holds its own copy of the name; seen is shared
  // by reference, and each handler that runs overwrites it.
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
  // A parameter right after the slash: any path may reach it, after the
  // routes added before it.
  router.handle({Method::Get}, "/:lang/info", {}, answer("info"));
  // Added after "/pages/:lang", which matches the same path, so it is not reached: order of adding
  // decides, not how exact a pattern is. "/pages/more" therefore yields "pages lang=more" below.
  router.handle({Method::Get}, "/pages/more", {}, answer("pages more"));
  // Also answers a known path with a method it has no route for, as the PUT case shows.
  router.setNotFound({}, answer("none"));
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
      {"GET", "/en/info", "info lang=en", ""},
      {"GET", "/pages/info", "pages lang=info", ""},
      {"GET", "/pages/more", "pages lang=more", ""},
      {"GET", "/x", "none", ""},
      // A path one slash short of a route is sent there.
      {"GET", "/dir", "", "/dir/"},
      {"GET", "/fixed", "", "/fixed/"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.req.setHead(c.method, c.path, 11, true);
    // The dispatch needs the target to have been read into the context first, so a failure here
    // ends the test.
    ASSERT_TRUE(readTarget(ctx));
    // A redirect runs no handler, so without this the name from the case before would remain.
    seen.clear();
    router.dispatch(ctx);
    EXPECT_EQ(seen, c.seen) << c.method << " " << c.path;
    // Checked for the other cases too: an absent field reads as "", which proves that nothing else
    // was redirected. "/pages1/" has a slash too many and is not sent to "/pages1".
    EXPECT_EQ(ctx.res.header("Location"), c.location) << c.method << " " << c.path;
  }
}

TEST(Routing, ChainOfMoreThanSixtyTwoStepsIsRefused) {
  Router router;
  // The bound is 62 steps, and the router counts two of its own besides the middleware and the
  // handler, so 59 is the longest chain that fits.
  MiddlewareChain chain(59, [](Context&) { return true; });
  router.handle({Method::Get}, "/", chain, [](Context&) {});  // 2 + 59 + 1 = 62
  // Now 2 + 60 + 1 = 63, one over the bound.
  chain.push_back([](Context&) { return true; });
  // A path not used before, so the length is the only thing that differs from the accepted call.
  EXPECT_THROW(router.handle({Method::Get}, "/x", chain, [](Context&) {}), std::length_error);
  // The handler for unmatched paths is held to the same bound.
  EXPECT_THROW(router.setNotFound(chain, [](Context&) {}), std::length_error);
}
