#include "target.hpp"

#include <gtest/gtest.h>

namespace h3client {
namespace {

TEST(ParseTarget, TakesHttpsUrlsApart) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* authority;
    const char* path;
  } cases[] = {
      {"https://localhost/", "localhost", "443", "localhost", "/"},
      {"https://localhost", "localhost", "443", "localhost", "/"},
      {"https://localhost:8443/pub/a.bin", "localhost", "8443", "localhost:8443", "/pub/a.bin"},
      {"https://example.org?q=1", "example.org", "443", "example.org", "/?q=1"},
      {"https://example.org/a?b=c#frag", "example.org", "443", "example.org", "/a?b=c"},
      {"https://[::1]:9443/x", "::1", "9443", "[::1]:9443", "/x"},
      {"https://[::1]/", "::1", "443", "[::1]", "/"},
      {"https://127.0.0.1:00443/", "127.0.0.1", "443", "127.0.0.1:00443", "/"},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.url);
    ASSERT_TRUE(t.has_value()) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
}

TEST(ParseTarget, RefusesWhatIsNotAnHttpsUrl) {
  for (const char* url : {"http://localhost/", "https://", "https:///path", "https://user@host/", "https://host:/",
                          "https://host:0/", "https://host:65536/", "https://host:12a/", "https://[::1/",
                          "https://[]/", "https://[::1]x/", "https://host/a b", "localhost:443"}) {
    EXPECT_FALSE(parse_target(url).has_value()) << url;
  }
}

TEST(ParseHeader, LowerCasesTheNameAndTrimsTheValue) {
  auto h = parse_header("Accept-Encoding:  br, gzip \t");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->first, "accept-encoding");
  EXPECT_EQ(h->second, "br, gzip");
  auto empty = parse_header("x-empty:");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->second, "");
  EXPECT_FALSE(parse_header("no colon").has_value());
  EXPECT_FALSE(parse_header(": value").has_value());
}

TEST(Summarize, PercentilesAreRanksOfTheSortedSamples) {
  std::vector<uint32_t> samples;
  for (uint32_t v = 100; v >= 1; --v) samples.push_back(v);  // 1..100, reversed
  LatencySummary s = summarize(samples);
  EXPECT_EQ(s.min, 1u);
  EXPECT_EQ(s.max, 100u);
  EXPECT_EQ(s.mean, 50u);  // 5050 / 100, rounded down
  EXPECT_EQ(s.median, 50u);
  EXPECT_EQ(s.p90, 90u);
  EXPECT_EQ(s.p99, 99u);

  std::vector<uint32_t> one{7};
  LatencySummary single = summarize(one);
  EXPECT_EQ(single.min, 7u);
  EXPECT_EQ(single.p99, 7u);
  EXPECT_EQ(single.median, 7u);

  std::vector<uint32_t> none;
  LatencySummary zero = summarize(none);
  EXPECT_EQ(zero.max, 0u);
  EXPECT_EQ(zero.median, 0u);
}

TEST(Base64, RoundTripsEveryLengthAndRefusesWhatIsNotBase64) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(unbase64(c.text), std::optional<std::string>(c.bytes)) << c.text;
  }
  // Padding may be left out.
  EXPECT_EQ(unbase64("Zm8"), std::optional<std::string>("fo"));
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(unbase64(base64(all)), std::optional<std::string>(all));
  for (const char* bad : {"Zm9v!", "Zm 9v", "Z", "Zm9vY", "-_"}) EXPECT_FALSE(unbase64(bad).has_value()) << bad;
}

}  // namespace
}  // namespace h3client
