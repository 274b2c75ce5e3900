// Pure logic of the services: the sweep's link rules, token checks, form bodies, LoginInput binding and the answers'
// JSON form.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"
#include "base/strings.hpp"
#include "services/form.hpp"
#include "services/jwt.hpp"
#include "services/login_input.hpp"
#include "services/whisper/messages.hpp"
#include "services/whisper/storage.hpp"

using namespace ostrivo;

namespace {
// Calls the services' functions directly with literal input and compares the results: upload links
// found in message text, tokens signed and verified, form bodies and login JSON parsed, and
// answers written as JSON. The time is passed to verifyToken as an argument, so no test depends on
// the clock. Tables of cases run in one loop that prints the input of a failing row. The constant
// here is a valid directory name of 64 hex digits, the last six in upper case.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

// A token with any header and claims, signed with HMAC of the given algorithm.
std::string forge(const std::string& header, const std::string& claims, const std::string& signature) {
  // Header and claims are encoded here, while the signature goes in unchanged, so it must already
  // be in its final form.
  return base64UrlEncode(header) + "." + base64UrlEncode(claims) + "." + signature;
}
}  // namespace

// A link counts if the href value is quoted, closed by the same quote, and has /upload/ followed
// by 64 hex digits; a scheme and host in front do no harm.
TEST(UploadLink, RulesOfTheFirstHref) {
  struct Case {
    std::string msg;
    std::string directory;  // empty: nothing to remove
  } cases[] = {
      {"<a href='/upload/" + kHex + "/f.txt'>", kHex},
      {"<a href=\"https://host/upload/" + kHex + "\">", kHex},
      {"<a href=/upload/" + kHex + "/f>", ""},
      {"<a href='/files/" + kHex + "'>", ""},
      {"<a href='/upload/" + kHex.substr(0, 63) + "'>", ""},
      {"<a href='/upload/../../" + kHex.substr(6) + "'>", ""},
      {"<a href='/upload/" + kHex.substr(0, 30) + "/" + kHex.substr(31) + "'>", ""},
      {"text that ends with href=", ""},
      {"<a href='/upload/" + kHex, ""},                                // no closing quote
      {"<a href=\"/upload/" + kHex + "'>", ""},                        // other quote does not close
      {"<a href='/x'>a</a><a href='/upload/" + kHex + "'>b</a>", ""},  // only the first href counts
      {"no link at all", ""},
  };
  // The rows with ../../ and with a slash among the digits still have 64 characters after /upload/
  // (6 + 58 and 30 + 1 + 33), so a check of the length alone would let them through.
  for (const Case& c : cases) {
    auto link = whisper::uploadLinkOf(c.msg);
    // A message without a link is compared as an empty directory.
    EXPECT_EQ(link ? link->directory : "", c.directory) << c.msg;
  }
  auto link = whisper::uploadLinkOf("<a href='/upload/" + kHex + "/name.txt'>");
  ASSERT_TRUE(link);
  // Everything from the directory to the closing quote is kept, file name included.
  EXPECT_EQ(link->afterUpload, kHex + "/name.txt");
}

TEST(Token, SignedTokensVerifyWithTheirClaimsInOrder) {
  TokenClaims claims{"ostrivo.test", "quarn/test", "test", 1000, 2000};
  std::string token = signToken(claims, "key", nullptr);
  ASSERT_FALSE(token.empty());
  std::string header, body;
  // The header is the text before the first dot; decoding it lets the next line compare its exact
  // bytes.
  ASSERT_TRUE(base64UrlDecode(token.substr(0, token.find('.')), header));
  EXPECT_EQ(header, R"({"alg":"HS256","typ":"JWT"})");
  VerifiedToken ok = verifyToken(token, "key", 1500);
  ASSERT_TRUE(ok.ok) << ok.error;
  // The claims are compared as text, which pins their order as well as their values.
  EXPECT_EQ(ok.claims.dump(), R"({"iss":"ostrivo.test","sub":"quarn/test","exp":2000,"iat":1000,"jti":"test"})");
}

TEST(Token, TimeClaimsInWholeSecondsWithoutLeeway) {
  TokenClaims claims{"i", "a/b", "u", 1000, 2000};
  std::string token = signToken(claims, "key", nullptr);
  struct Case {
    std::int64_t now;
    const char* error;
  } cases[] = {{1000, ""}, {1999, ""}, {2000, "token is expired"}, {999, "token used before issued"}};
  // The issue second itself is valid and the expiry second is not, so the token holds for 1000 to
  // 1999.
  for (const Case& c : cases) EXPECT_EQ(verifyToken(token, "key", c.now).error, c.error) << c.now;
}

TEST(Token, AlgorithmSignatureAndShapeChecks) {
  const std::string claims = R"({"iss":"i","sub":"a/b","jti":"u"})";
  std::string none = forge(R"({"alg":"none","typ":"JWT"})", claims, "");
  // Had the signature been judged first, its absence would be the error here.
  EXPECT_EQ(verifyToken(none, "key", 0).error, "Unexpected signing method");
  std::string rs = forge(R"({"alg":"RS256"})", claims, "abc");
  EXPECT_EQ(verifyToken(rs, "key", 0).error, "Unexpected signing method");
  std::string good = signToken({"i", "a/b", "u", 0, 0}, "key", nullptr);
  EXPECT_EQ(verifyToken(good, "other", 10).error, "signature is invalid");
  std::string tampered = good;
  // The claims begin with {"i, which encodes as eyJ; flipping the lowest bit turns J into K and
  // changes the signed text.
  tampered[tampered.find('.') + 3] ^= 1;
  EXPECT_FALSE(verifyToken(tampered, "key", 10).ok);
  // Two parts instead of three are refused, and so is empty text below.
  EXPECT_FALSE(verifyToken("a.b", "key", 0).ok);
  EXPECT_FALSE(verifyToken("", "key", 0).ok);
  std::string nbf = forge(R"({"alg":"HS256"})", R"({"nbf":50})", "");
  // The time claims are judged after the signature: nbf 50 is still ahead at time 0 but is not
  // reported.
  EXPECT_EQ(verifyToken(nbf, "key", 0).error, "signature is invalid");
}

TEST(Token, SubjectSplitsAtSlashes) {
  std::string project, team;
  EXPECT_TRUE(splitSubject("quarn/x/y", project, team));
  EXPECT_EQ(project, "quarn");
  EXPECT_EQ(team, "x");
  EXPECT_TRUE(splitSubject("/", project, team));
  // The bar between them shows that both parts are empty: a lone slash is enough for a split.
  EXPECT_EQ(project + "|" + team, "|");
  EXPECT_FALSE(splitSubject("quarn", project, team));
  // A claim held as a double must read like the integer, not as 1.797e+09.
  EXPECT_EQ(claimText(nlohmann::ordered_json(1.797e9)), "1797000000");
}

TEST(Forms, UrlEncodedAndMultipart) {
  FormFields url = parseUrlEncoded("id=5&title=a+b%26c&url=&id=6&broken=%zz");
  EXPECT_EQ(url.at("id"), "5");
  EXPECT_EQ(url.at("title"), "a b&c");
  EXPECT_EQ(url.at("url"), "");
  // A broken escape drops its whole pair instead of leaving raw text.
  EXPECT_EQ(url.count("broken"), 0u);
  std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"visit\"\r\n\r\n7\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"msg\"\r\n\r\nline1\r\nline2\r\n--XX--\r\n";
  FormFields multi = parseMultipart(body, "XX");
  EXPECT_EQ(multi.at("visit"), "7");
  // The line break before the boundary belongs to the boundary; the one inside the message stays.
  EXPECT_EQ(multi.at("msg"), "line1\r\nline2");
  EXPECT_EQ(multi.count("f"), 0u);
}

TEST(LoginInputBinding, RequiredFieldsAndTypes) {
  LoginInput in;
  std::string error;
  EXPECT_TRUE(bindLoginInput(R"({"username":"a","password":"b","register":true,"x":1})", in, error, true));
  EXPECT_TRUE(in.register_);
  struct Case {
    const char* body;
    const char* errorPart;
  } cases[] = {
      {R"({"username":"a"})", "password"},
      {R"({"username":"","password":"b"})", "username"},
      {R"({"username":"a","password":"b","register":"true"})", "register"},
      {R"({"username":1,"password":"b"})", "username"},
      {"[]", "LoginInput"},
      {"{", "parse error"},
  };
  // An empty username is refused just like a missing field, and the text "true" does not pass for
  // a boolean.
  for (const Case& c : cases) {
    LoginInput input;
    EXPECT_FALSE(bindLoginInput(c.body, input, error, true)) << c.body;
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.body << " -> " << error;
  }
  // The site login ignores the whisper keys.
  EXPECT_TRUE(bindLoginInput(R"({"username":"a","password":"b","register":"x"})", in, error, false));
}

TEST(Messages, HashInputExpiryAndEscapedJson) {
  // The parts are joined without separators, and 255 follows as hex ff.
  EXPECT_EQ(whisper::hashInput("bob", "alice", "hi", 255), "bobalicehiff");
  EXPECT_EQ(whisper::messageExpire("alice", "bob", 1000), 1000 + 2592000000);
  EXPECT_EQ(whisper::messageExpire("log", "bob", 1000), 7258086000000);
  EXPECT_EQ(whisper::messageExpire("alice", "log", 1000), 7258086000000);
  nlohmann::ordered_json v = {{"code", 200}, {"msg", "<a href=\"x\">&"}};
  EXPECT_EQ(jsonText(v, -1), R"({"code":200,"msg":"\u003ca href=\"x\"\u003e\u0026"})");
  EXPECT_EQ(jsonText(nlohmann::ordered_json{{"code", 401}, {"message", "failure"}}, 4),
            "{\n    \"code\": 401,\n    \"message\": \"failure\"\n}");
}
