// The text helpers: strict decimals, replacing, case, trimming, hex,
// Base64 and the nearest of a list of names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.hpp"

using namespace ostrivo;

// Checks the text helpers one by one, mostly through tables of an input and its expected result.
// The parsers and the Base64 decoder judge the whole text and refuse it for one wrong character,
// without using the part that was good. The replacing and appending helpers change the string they
// are given, so those tests work on copies or on a string of their own.
TEST(Decimal, StrictSigned64) {
  EXPECT_EQ(parseDecimal<std::int64_t>("0"), 0);
  EXPECT_EQ(parseDecimal<std::int64_t>("+7"), 7);
  EXPECT_EQ(parseDecimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal<std::int64_t>("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1.5", " 1", "1 ", "0x10", "--1", "1e3"})
    EXPECT_FALSE(parseDecimal<std::int64_t>(bad)) << bad;
}

// Without bounds the range is that of the target type. An unsigned type takes no sign at all, so
// "+1" and "-0" are refused, though the signed form accepts "+7".
TEST(Decimal, RangesAndUnsignedForms) {
  EXPECT_EQ(parseDecimal<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_FALSE(parseDecimal<std::int32_t>("2147483648"));
  EXPECT_EQ(parseDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"18446744073709551616", "+1", "-0", "", "1-"})
    EXPECT_FALSE(parseDecimal<std::uint64_t>(bad)) << bad;
  EXPECT_EQ(parseDecimal<long long>("42", 0, 100), 42);
  EXPECT_FALSE(parseDecimal<long long>("101", 0, 100));
  // The type could hold -1; it is the lower bound of 0 that refuses it.
  EXPECT_FALSE(parseDecimal<long long>("-1", 0, 100));
}

// An empty search text is the odd case: replaceAll leaves "keep" alone, whereas replaceFirst finds
// the empty text at the start and gives "xkeep".
TEST(Text, ReplaceCaseTrimAndHex) {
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
  // The length is given because the text begins with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(hexLower(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(formatText("%s-%lld", "a", 5LL), "a-5");
}

// The bytes fb ff fe split into the 6-bit values 62, 63, 63 and 62, the two places where the
// alphabets differ: "+//+" against "-__-".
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
  // The decoder refuses padding, the standard alphabet's + and /, and blanks. A single character
  // carries 6 bits, too few for a byte.
  for (const char* bad : {"Zg=", "a", "ab+c", "ab/c", "a b"}) EXPECT_FALSE(base64UrlDecode(bad, out)) << bad;
}

// Swapped, missing and extra letters still find their name, and so does other case. When nothing
// is close enough, as for "foo", the answer is empty.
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

// The name is 63 + 63 + 63 + 61 characters and 3 dots, 253 in all. One more letter makes the last
// label 62 long, still within 63, so it is the total length that refuses it.
TEST(Strings, HostNameIsLettersDigitsHyphensAndDotsWithoutEmptyLabels) {
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');  // 253 characters
  struct Case {
    std::string name;
    bool host;
  } cases[] = {
      {"example.test", true},
      {"WWW.Example.TEST", true},
      {"localhost", true},
      {"a-b.c-d.e9", true},
      {"127.0.0.1", true},
      {"-", true},
      {longest, true},
      {longest + "e", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a./../../elsewhere/evil", false},
      {"../inside/evil", false},
      {"a/b", false},
      {"a\\b", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"a_b.test", false},
      {"a b.test", false},
      {std::string("a\0b", 3), false},
      {"g\xc3\xb6od.test", false},
      {"a:443", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHostName(c.name), c.host) << c.name;
}
