// The one console log. Every line starts with the local date and time.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo {

// Writes one line: "YYYY/MM/DD HH:MM:SS " followed by the message.
// The texts are what operators and their log tools match on: an odd one
// (misspelt, padded with dashes, a stray code) is kept exactly as it is,
// and marked so where it is written.
void logLine(std::string_view message);

// Several lines written at once (one call to the system).
void logLines(const std::vector<std::string>& messages);

// While it lives, the messages this thread logs are also kept here: a page
// answered from memory logs again what its render logged.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string>& lines() { return lines_; }

 private:
  friend void logLine(std::string_view message);
  std::vector<std::string> lines_;
  LogCapture* outer_;
};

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
