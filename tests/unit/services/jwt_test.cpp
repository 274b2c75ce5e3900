// The tokens: signing, the checks of algorithm, signature, shape and time
// claims, and the subject's parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/strings.hpp"
#include "services/jwt.hpp"

using namespace ostrivo;

namespace {
// A token with any header and claims, signed with HMAC of the given algorithm.
std::string forge(const std::string& header, const std::string& claims, const std::string& signature) {
  // The signature is appended as given, so a test can send an empty or made-up one.
  return base64UrlEncode(header) + "." + base64UrlEncode(claims) + "." + signature;
}
}  // namespace

TEST(Token, SignedTokensVerifyWithTheirClaimsInOrder) {
  TokenClaims claims{"ostrivo.test", "quarn/test", "test", 1000, 2000};
  std::string token = signToken(claims, "key", nullptr);
  ASSERT_FALSE(token.empty());
  std::string header, body;
  ASSERT_TRUE(base64UrlDecode(token.substr(0, token.find('.')), header));
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  // 1500 lies between the issue time 1000 and the expiry 2000.
  VerifiedToken ok = verifyToken(token, "key", 1500);
  ASSERT_TRUE(ok.ok) << ok.error;
  // Compared as text, so the order counts too: exp comes before iat, although TokenClaims takes
  // the issue time first.
  EXPECT_EQ(ok.claims.dump(), R"({"iss":"ostrivo.test","sub":"quarn/test","exp":2000,"iat":1000,"jti":"test"})");
}

TEST(Token, TimeClaimsInWholeSecondsWithoutLeeway) {
  TokenClaims claims{"i", "a/b", "u", 1000, 2000};
  std::string token = signToken(claims, "key", nullptr);
  struct Case {
    std::int64_t now;
    const char* error;
  } cases[] = {{1000, ""}, {1999, ""}, {2000, "token is expired"}, {999, "token used before issued"}};
  // A token holds from its issue second up to, but not including, its expiry second: 1999 passes
  // and 2000 fails.
  for (const Case& c : cases) EXPECT_EQ(verifyToken(token, "key", c.now).error, c.error) << c.now;
}

TEST(Token, AlgorithmSignatureAndShapeChecks) {
  const std::string claims = R"({"iss":"i","sub":"a/b","jti":"u"})";
  std::string none = forge(R"({"alg":"none","typ":"JWT"})", claims, "");
  // The empty signature is not what gets reported, so the algorithm is judged before the
  // signature.
  EXPECT_EQ(verifyToken(none, "key", 0).error, "Unexpected signing method");
  std::string rs = forge(R"({"alg":"RS256"})", claims, "abc");
  EXPECT_EQ(verifyToken(rs, "key", 0).error, "Unexpected signing method");
  std::string good = signToken({"i", "a/b", "u", 0, 0}, "key", nullptr);
  EXPECT_EQ(verifyToken(good, "other", 10).error, "signature is invalid");
  std::string tampered = good;
  // Flips the lowest bit of the third character of the claims part, so the signed text no longer
  // fits the signature.
  tampered[tampered.find('.') + 3] ^= 1;
  EXPECT_FALSE(verifyToken(tampered, "key", 10).ok);
  EXPECT_FALSE(verifyToken("a.b", "key", 0).ok);
  EXPECT_FALSE(verifyToken("", "key", 0).ok);
  std::string nbf = forge(R"({"alg":"HS256"})", R"({"nbf":50})", "");
  // At time 0 the nbf of 50 is still ahead, yet the signature is what gets reported.
  EXPECT_EQ(verifyToken(nbf, "key", 0).error, "signature is invalid");
}

TEST(Token, SubjectSplitsAtSlashes) {
  std::string project, team;
  EXPECT_TRUE(splitSubject("quarn/x/y", project, team));
  EXPECT_EQ(project, "quarn");
  // The team ends at the second slash; y goes into neither part.
  EXPECT_EQ(team, "x");
  EXPECT_TRUE(splitSubject("/", project, team));
  EXPECT_EQ(project + "|" + team, "|");
  EXPECT_FALSE(splitSubject("quarn", project, team));
  // A whole number held as a double is written without exponent or fraction.
  EXPECT_EQ(claimText(nlohmann::ordered_json(1.797e9)), "1797000000");
}
