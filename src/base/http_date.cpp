#include "base/http_date.hpp"

#include <time.h>

#include <array>

namespace ostrivo {

namespace {

// The date computed from the count of days, without gmtime_r (which takes
// the C library's time-zone lock) and strftime: every answer carries a Date
// and every file a Last-Modified. Civil-from-days after Howard Hinnant's
// public-domain algorithm, for days counted from 1970-01-01.
struct CivilDate {
  long long year;
  unsigned month, day;  // 1..12, 1..31
};

CivilDate civilFromDays(long long days) {
  days += 719468;  // from 0000-03-01, when the 400-year era starts
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // from March
  unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {static_cast<long long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The years written with four digits; strftime writes the others.
constexpr std::time_t kFirstFastTime = 0;               // 1970-01-01
constexpr std::time_t kEndOfFastTime = 253402300800LL;  // 10000-01-01

std::string strftimeDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string httpDate(std::time_t t) {
  if (t < kFirstFastTime || t >= kEndOfFastTime) return strftimeDate(t);
  static constexpr std::array<const char*, 7> kWeekdays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long long days = t / 86400;
  auto seconds = static_cast<unsigned>(t % 86400);
  CivilDate date = civilFromDays(days);
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
  std::string text(29, ' ');
  char* out = text.data();
  auto two = [&](unsigned value, std::size_t at) {
    out[at] = static_cast<char>('0' + value / 10);
    out[at + 1] = static_cast<char>('0' + value % 10);
  };
  auto three = [&](const char* name, std::size_t at) {
    out[at] = name[0];
    out[at + 1] = name[1];
    out[at + 2] = name[2];
  };
  three(kWeekdays[static_cast<std::size_t>(days % 7)], 0);  // 1970-01-01 was a Thursday
  out[3] = ',';
  two(date.day, 5);
  three(kMonths[date.month - 1], 8);
  auto year = static_cast<unsigned>(date.year);
  two(year / 100, 12);
  two(year % 100, 14);
  two(seconds / 3600, 17);
  out[19] = ':';
  two(seconds / 60 % 60, 20);
  out[22] = ':';
  two(seconds % 60, 23);
  three("GMT", 26);
  return text;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

}  // namespace ostrivo
