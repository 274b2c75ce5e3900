// The access log's line in both formats: every field in its place, and
// nothing a client sends able to end a field early or break the line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <string>

#include "http/access_log.hpp"

using namespace ostrivo;

namespace {

// A complete record that the tests change field by field. The version is major times ten plus
// minor, so 20 prints as HTTP/2.0, and the designated initializers must keep the order of the
// struct's members.
AccessRecord sample() {
  return {.host = "shop.example",
          .port = 443,
          .client = "203.0.113.9",
          .time = 1767225600,  // 2026-01-01 00:00:00 UTC
          .method = "GET",
          .target = "/a?lang=jp",
          .version = 20,
          .status = 200,
          .bytes = 512,
          .referer = "https://ref.example/",
          .userAgent = "agent/1",
          .duration = std::chrono::microseconds(1234)};
}

// The lines' times in UTC while it lives; the zone as it was afterwards.
class InUtc {
 public:
  InUtc() {
    // Copied, since setenv may invalidate the pointer getenv returned. An unset TZ leaves saved_
    // without a value, so the destructor unsets it again instead of setting an empty zone.
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
    setenv("TZ", "UTC", 1);
    // The C library is sure to take up a changed TZ only after tzset.
    tzset();
  }
  ~InUtc() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(AccessLog, VhostCombinedHasApachesFieldsAndEscapesWhatTheClientSent) {
  InUtc utc;
  struct Case {
    AccessRecord record;
    const char* line;
  } cases[] = {
      {sample(),
       "shop.example:443 203.0.113.9 - - [01/Jan/2026:00:00:00 +0000] \"GET /a?lang=jp HTTP/2.0\" 200 512 "
       "\"https://ref.example/\" \"agent/1\""},
      {[] {
         AccessRecord r = sample();
         // An empty host, zero bytes and an empty referer are each written as "-"; the port still
         // follows the host, giving "-:443".
         r.host = "";
         r.version = 10;
         r.bytes = 0;
         r.referer = "";
         // Quote and backslash gain a backslash, while the bytes 0x01 and 0xff come out as four
         // visible characters each.
         r.userAgent = "say \"hi\"\\ \x01\xff";
         return r;
       }(),
       "-:443 203.0.113.9 - - [01/Jan/2026:00:00:00 +0000] \"GET /a?lang=jp HTTP/1.0\" 200 - \"-\" "
       "\"say \\\"hi\\\"\\\\ \\x01\\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(accessLine(c.record, AccessLogFormat::VhostCombined), c.line);
}

TEST(AccessLog, JsonHasTheSameFieldsPlusProtocolAndDuration) {
  InUtc utc;
  AccessRecord r = sample();
  r.target = "/\"x\n";
  auto line = accessLine(r, AccessLogFormat::Json);
  // The raw line break in the target must be escaped, or one record would take two lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  nlohmann::json json = nlohmann::json::parse(line);
  EXPECT_EQ(json["host"], "shop.example");
  EXPECT_EQ(json["port"], 443);
  EXPECT_EQ(json["client"], "203.0.113.9");
  EXPECT_EQ(json["time"], "2026-01-01T00:00:00+0000");
  EXPECT_EQ(json["target"], "/\"x\n");
  EXPECT_EQ(json["protocol"], "HTTP/2.0");
  EXPECT_EQ(json["status"], 200);
  EXPECT_EQ(json["bytes"], 512);
  EXPECT_EQ(json["referer"], "https://ref.example/");
  EXPECT_EQ(json["user_agent"], "agent/1");
  EXPECT_DOUBLE_EQ(json["duration_ms"].get<double>(), 1.234);
}
