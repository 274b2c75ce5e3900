// The one console log. Every line starts with the local date and time.
#pragma once
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo {

// Writes one line: "YYYY/MM/DD HH:MM:SS " followed by the message.
// The texts are what operators and their log tools match on: an odd one
// (misspelt, padded with dashes, a stray code) is kept exactly as it is,
// and marked so where it is written.
void logLine(std::string_view message);

// Like logLine, but never kept by a LogCapture: a line about this moment
// (a refused write, said once) that a kept page must not say again.
void logLineNotReplayed(std::string_view message);

// Several lines written at once (one call to the system).
void logLines(const std::vector<std::string>& messages);

// From this call on, lines are handed to one log writer thread instead of
// being written by the thread that logs them: a reader of the log that stops
// reading (a full pipe, a paused terminal) then holds no thread but that one.
// Lines keep the order of their calls and are written in batches, one write
// per batch, within milliseconds. A bounded amount waits; lines that do
// not fit are dropped, counted, and reported in one line once the reader
// takes the log again. Without this call every line is written at once.
// The bound is 4 MiB, or OSTRIVO_LOG_BUFFER_KIB KiB when that is set.
void startLogWriter();

// After a rotation (logrotate's postrotate sends SIGUSR1): the console log,
// when standard output was a file at startLogWriter, is opened again under
// its path, and so is every file registered with onLogReopen. Says what was
// reopened and what failed, for the log line.
std::string reopenLogFiles();
// Adds a file to reopenLogFiles: `reopen` opens it again and says so
// ("reopened access.log", "cannot reopen access.log: Permission denied").
// Registered once, before the loop runs.
void onLogReopen(std::function<std::string()> reopen);

// The access log: one line per request, in a file of its own. Opens `path`
// for appending (created 0640) and registers it with reopenLogFiles; the
// error text, empty when it is open. Once at start.
std::string openAccessLog(const std::string& path);
// One line (without its line feed) for the access log, written by the log
// writer thread like the console's lines; nothing when no access log is
// open.
void writeAccessLine(std::string_view line);

// Waits until every waiting line is written, at most `limit`; true when all
// are. Before the process ends: a stalled reader must not keep it alive.
bool flushLog(std::chrono::milliseconds limit);

// How long an ending process waits for its last lines: a reader of the log
// that stopped reading must not keep a stopped server alive.
constexpr std::chrono::milliseconds kLogFlushLimitAtExit{2000};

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

// A kind of line said at most once per interval, however often it happens:
// what happens in between is counted, and the next line it says tells how
// many were held back. A flood of events then costs the log one line a
// minute. Safe from any thread.
class LineEveryInterval {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineEveryInterval(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}
  // Logs `message` when the interval since the last line has passed (or at
  // the first call); otherwise counts it. True when it was logged.
  bool say(std::string_view message, Clock::time_point now = Clock::now());

 private:
  std::mutex lock_;
  Clock::duration interval_;
  Clock::time_point last_{};
  bool said_ = false;
  unsigned long long heldBack_ = 0;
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
