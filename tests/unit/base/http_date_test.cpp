// HTTP dates: the one header form, formatted and parsed.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/http_date.hpp"

using namespace ostrivo;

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
  for (std::time_t t = 1765000000; t < 1765000000 + 86400; t += 1) times.push_back(t);
  for (std::time_t t : times) ASSERT_EQ(httpDate(t), reference(t)) << t;
}
