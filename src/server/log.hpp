// The one console log. Every line starts with the local date and time.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

namespace ostrivo {

// Writes one line: "YYYY/MM/DD HH:MM:SS " followed by the message.
void logLine(std::string_view message);

// printf-style message; a trailing line feed in the format is dropped.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Values joined by single blanks, as in "event: CREATE \"./x\" \tfile: ./x".
template <typename... Parts>
void logJoined(const Parts&... parts) {
  std::string line;
  ((line += (line.empty() ? "" : " "), line += std::string_view(parts)), ...);
  logLine(line);
}

}  // namespace ostrivo
