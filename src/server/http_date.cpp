/*
 * Converts between time_t values and the GMT date text of HTTP headers, with the same format
 * string for writing and for reading.
 */
#include "server/http_date.hpp"

#include <time.h>

namespace ostrivo {

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buffer, n);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the whole date invalid.
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

}  // namespace ostrivo
