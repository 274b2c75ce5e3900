// The HTTPS policy: where a plain-HTTP request is sent, and the HSTS header
// on HTTPS answers only.
#include <gtest/gtest.h>

#include "handlers/https_policy.hpp"

using namespace ostrivo;

namespace {

// Builds requests by hand and checks what applyHttpsPolicy does with them: false with a redirect
// as the answer, or true to let the request go on. The tls flag says how the request arrived, and
// with it whether a redirect or an HSTS header can apply. An empty host leaves the Host field out.
Context requestFor(std::string_view method, std::string_view target, std::string_view host, bool tls) {
  Context ctx;
  ctx.req.setHead(method, target, 11, true);
  if (!host.empty()) ctx.req.addField("Host", host);
  ctx.tls = tls;
  return ctx;
}

}  // namespace

TEST(HttpsPolicy, ThePlainRequestGoesToTheSameHostOnTheHttpsPortWithItsPathAndQuery) {
  struct Case {
    long long httpsPort;
    const char* host;
    const char* target;
    const char* location;
  } cases[] = {
      {443, "shop.example", "/a/b?lang=jp&x=1", "https://shop.example/a/b?lang=jp&x=1"},
      {443, "shop.example:80", "/", "https://shop.example/"},
      {8443, "shop.example:8080", "/p", "https://shop.example:8443/p"},
      {8443, "[::1]:8080", "/p", "https://[::1]:8443/p"},
      {443, "", "/p", "https://main.example/p"},                     // no Host: the server's domain
      {443, "evil.example/x", "/p", "https://main.example/p"},       // not a host name
      {443, "a@evil.example", "/p", "https://main.example/p"},
      {443, "shop.example", "http://other.example/q?x", "https://shop.example/q?x"},  // an absolute target
  };
  for (const Case& c : cases) {
    HttpsPolicy policy;
    policy.redirect = true;
    policy.httpsPort = c.httpsPort;
    policy.domain = "main.example";
    Context ctx = requestFor("POST", c.target, c.host, false);
    EXPECT_FALSE(applyHttpsPolicy(policy, ctx)) << c.target;
    // A permanent redirect of this kind (308) has the client repeat the same method, which matters
    // for the POST used here.
    EXPECT_EQ(ctx.res.status, Status::PermanentRedirect);
    EXPECT_EQ(ctx.res.header("Location"), c.location) << c.host << " " << c.target;
    EXPECT_EQ(ctx.res.header("Strict-Transport-Security"), "") << "never on plain HTTP";
  }
}

TEST(HttpsPolicy, HstsOnHttpsAnswersOnlyAndNothingWithoutTheSettings) {
  struct Case {
    // Zero turns the header off even when both flags are set, as the first row checks.
    std::uint64_t seconds;
    bool subdomains, preload;
    const char* value;
  } cases[] = {
      {0, true, true, ""},
      {31536000, false, false, "max-age=31536000"},
      {63072000, true, false, "max-age=63072000; includeSubDomains"},
      {63072000, true, true, "max-age=63072000; includeSubDomains; preload"},
  };
  for (const Case& c : cases) {
    // The redirect setting is left at its default, and the plain request below relies on that
    // being off.
    HttpsPolicy policy{.hstsSeconds = c.seconds, .hstsSubdomains = c.subdomains, .hstsPreload = c.preload};
    Context secure = requestFor("GET", "/", "shop.example", true);
    EXPECT_TRUE(applyHttpsPolicy(policy, secure));
    EXPECT_FALSE(secure.answered);
    EXPECT_EQ(secure.res.header("Strict-Transport-Security"), c.value);
    Context plain = requestFor("GET", "/", "shop.example", false);
    EXPECT_TRUE(applyHttpsPolicy(policy, plain)) << "no redirect asked: served as it is";
    EXPECT_EQ(plain.res.header("Strict-Transport-Security"), "");
  }
}
