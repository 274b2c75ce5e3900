#include "server/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace ostrivo {

namespace {
std::mutex logMutex;
thread_local LogCapture* capturing = nullptr;

// Appends "YYYY/MM/DD HH:MM:SS message\n" to `out`.
void appendLine(std::string& out, std::string_view message) {
  // The local-time prefix changes once a second; formatting it anew for
  // every line would take the time-zone lock on every request.
  thread_local std::time_t lastSecond = -1;
  thread_local char prefix[32];
  thread_local std::size_t n = 0;
  std::time_t now = std::time(nullptr);
  if (now != lastSecond) {
    lastSecond = now;
    std::tm local{};
    localtime_r(&now, &local);
    n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::size_t start = out.size();
  out.append(prefix, n).append(message);
  if (out.size() == start || out.back() != '\n') out += '\n';
}

void writeLines(const std::string& text) {
  // One write per call keeps lines whole when several threads log at once;
  // the lock keeps their order equal to the order of the calls.
  std::lock_guard lock(logMutex);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, p, left);
    if (written <= 0) break;
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}
}  // namespace

void logLine(std::string_view message) {
  if (capturing) capturing->lines_.emplace_back(message);
  std::string line;
  line.reserve(32 + message.size());
  appendLine(line, message);
  writeLines(line);
}

void logLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  std::string text;
  for (const std::string& message : messages) appendLine(text, message);
  writeLines(text);
}

LogCapture::LogCapture() : outer_(capturing) { capturing = this; }

LogCapture::~LogCapture() { capturing = outer_; }

void logf(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  std::string_view message(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  logLine(message);
}

}  // namespace ostrivo
