// Preconditions: each field alone and together in the order HTTP gives,
// the comparisons they ask for, and the answers they make.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/http_date.hpp"
#include "handlers/conditional.hpp"
#include "http/context.hpp"

using namespace ostrivo;

namespace {

// Checks the verdict reached from a request's conditional fields, then the answer built from a
// verdict. Rows of a table each become a request that evaluatePreconditions compares with one
// fixed tag and modification time. answerPrecondition is handed its verdicts directly, so the two
// steps are tested apart.
constexpr std::time_t kModified = 1577934245;  // 2020-01-02 03:04:05 UTC
// The quotes are part of the value, so a row gets the weak form of the same tag by putting W/ in
// front.
const std::string kTag = "\"5e0d5f25-14\"";

Request requestWith(std::string_view method, const std::vector<std::pair<std::string, std::string>>& fields) {
  Request req;
  req.setHead(method, "/f", 11, true);
  for (const auto& [name, value] : fields) req.addField(name, value);
  return req;
}

struct Case {
  const char* what;
  const char* method;
  std::vector<std::pair<std::string, std::string>> fields;
  Precondition expected;
};

}  // namespace

TEST(Preconditions, EvaluatedInTheirOrder) {
  // HTTP dates count whole seconds. A minute either way gives 03:03:05 and 03:05:05, clearly on
  // each side of the file time.
  const std::string at = httpDate(kModified), before = httpDate(kModified - 60), after = httpDate(kModified + 60);
  const Precondition P = Precondition::Proceed, R = Precondition::IgnoreRange, N = Precondition::NotModified,
                     F = Precondition::Failed;
  // Where a row holds two competing fields, the one to be passed over would give another verdict
  // by itself. With the right tag in If-Match and the earlier date in If-Unmodified-Since, P shows
  // that the date was not used, because that date alone gives F. The method matters too: a
  // matching If-None-Match is N for GET and HEAD but F for POST.
  const std::vector<Case> cases = {
      {"nothing asked", "GET", {}, P},
      {"If-Match: the tag", "GET", {{"If-Match", kTag}}, P},
      {"If-Match: a list holding it", "GET", {{"If-Match", "\"x\", " + kTag}}, P},
      {"If-Match: *", "GET", {{"If-Match", "*"}}, P},
      {"If-Match: another tag", "GET", {{"If-Match", "\"another\""}}, F},
      {"If-Match: the weak form (strong comparison)", "GET", {{"If-Match", "W/" + kTag}}, F},
      {"If-Match: another tag, on PUT", "PUT", {{"If-Match", "\"another\""}}, F},
      {"If-Unmodified-Since: the file time", "GET", {{"If-Unmodified-Since", at}}, P},
      {"If-Unmodified-Since: later", "GET", {{"If-Unmodified-Since", after}}, P},
      {"If-Unmodified-Since: earlier", "GET", {{"If-Unmodified-Since", before}}, F},
      {"If-Unmodified-Since: not a date", "GET", {{"If-Unmodified-Since", "yesterday"}}, P},
      {"If-Match decides, If-Unmodified-Since is not looked at",
       "GET",
       {{"If-Match", kTag}, {"If-Unmodified-Since", before}},
       P},
      {"If-None-Match: the tag", "GET", {{"If-None-Match", kTag}}, N},
      {"If-None-Match: the weak form (weak comparison)", "GET", {{"If-None-Match", "W/" + kTag}}, N},
      {"If-None-Match: *", "HEAD", {{"If-None-Match", "*"}}, N},
      {"If-None-Match: another tag", "GET", {{"If-None-Match", "\"another\""}}, P},
      {"If-None-Match: the tag, on POST", "POST", {{"If-None-Match", kTag}}, F},
      {"If-None-Match decides, If-Modified-Since is not looked at",
       "GET",
       {{"If-None-Match", "\"another\""}, {"If-Modified-Since", after}},
       P},
      {"If-Modified-Since: the file time", "GET", {{"If-Modified-Since", at}}, N},
      {"If-Modified-Since: earlier", "GET", {{"If-Modified-Since", before}}, P},
      {"If-Modified-Since on POST is not looked at", "POST", {{"If-Modified-Since", at}}, P},
      {"If-Match fails before If-None-Match", "GET", {{"If-Match", "\"another\""}, {"If-None-Match", kTag}}, F},
      {"If-Range: the tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kTag}}, P},
      {"If-Range: another tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"another\""}}, R},
      {"If-Range: the weak form", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + kTag}}, R},
      {"If-Range: the file time", "GET", {{"Range", "bytes=0-9"}, {"If-Range", at}}, P},
      {"If-Range: an earlier time", "GET", {{"Range", "bytes=0-9"}, {"If-Range", before}}, R},
      {"If-Range: a later time (only the exact time)", "GET", {{"Range", "bytes=0-9"}, {"If-Range", after}}, R},
      {"If-Range without Range", "GET", {{"If-Range", "\"another\""}}, P},
      {"If-None-Match before If-Range", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}, {"If-None-Match", kTag}}, N},
  };
  for (const Case& c : cases) {
    // A new request for each row keeps the fields of one row from deciding the next.
    Request req = requestWith(c.method, c.fields);
    EXPECT_EQ(evaluatePreconditions(req, Validators{kTag, kModified}), c.expected) << c.what;
  }
}

// A time of 0 means that the answer has no modification time, so neither date field has anything
// to be compared with and both are passed over. The tag is still there, but no request here asks
// about it.
TEST(Preconditions, AnAnswerWithoutATimeIgnoresTheDates) {
  const std::string before = httpDate(kModified - 60);
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", {{"If-Unmodified-Since", before}}), Validators{kTag, 0}),
            Precondition::Proceed);
  // Taken as a real time, 0 would be older than the date asked about and give NotModified. Proceed
  // shows that a missing time is not read as a very old one.
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", {{"If-Modified-Since", before}}), Validators{kTag, 0}),
            Precondition::Proceed);
  // A date in If-Range cannot match an answer without a time.
  EXPECT_EQ(evaluatePreconditions(requestWith("GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}),
                                  Validators{kTag, 0}),
            Precondition::IgnoreRange);
}

TEST(Preconditions, AnswersAreEmptyAndKeepTheValidators) {
  for (Precondition verdict : {Precondition::NotModified, Precondition::Failed}) {
    Context ctx;
    ctx.req.setHead("GET", "/f", 11, true);
    ctx.res.set("Content-Type", "text/plain");
    ctx.res.set("Accept-Ranges", "bytes");
    ctx.res.set("ETag", kTag);
    ctx.res.set("Last-Modified", httpDate(kModified));
    ctx.res.set("Vary", "Accept-Encoding");
    ctx.res.body = "the body";
    // True means that the verdict has made the answer. The test stops here on false, since the
    // checks below would then only describe the answer as it was set up.
    ASSERT_TRUE(answerPrecondition(ctx, verdict));
    EXPECT_EQ(ctx.res.status, verdict == Precondition::Failed ? Status::PreconditionFailed : Status::NotModified);
    EXPECT_EQ(ctx.res.body, "");
    EXPECT_FALSE(ctx.res.has("Content-Type"));
    EXPECT_FALSE(ctx.res.has("Accept-Ranges"));
    EXPECT_EQ(ctx.res.header("ETag"), kTag);
    EXPECT_EQ(ctx.res.header("Vary"), "Accept-Encoding");
    // Beside the tag a 304 needs no date; a 412 tells both.
    EXPECT_EQ(ctx.res.has("Last-Modified"), verdict == Precondition::Failed);
  }
  // Neither of these verdicts ends the request: the call reports false and the body set beforehand
  // must survive. IgnoreRange differs from Proceed only for whoever serves the range, which is not
  // visible here.
  for (Precondition verdict : {Precondition::Proceed, Precondition::IgnoreRange}) {
    Context ctx;
    ctx.res.body = "the body";
    EXPECT_FALSE(answerPrecondition(ctx, verdict));
    EXPECT_EQ(ctx.res.body, "the body");
  }
}
