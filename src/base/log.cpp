#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrivo {

namespace {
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
  out.append(prefix, n);
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Line breaks and other control characters in a message (a decoded request
  // path, a TLS server name, an uploaded file's name) go in as %XX escapes,
  // so that nothing a client sends can write a line of its own.
  // A line is written once per request: the runs of plain characters go in
  // whole, not character by character.
  static const char hex[] = "0123456789ABCDEF";
  auto plain = [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte != 0x7f) || byte == '\t';
  };
  const char* at = message.data();
  const char* end = at + message.size();
  while (at < end) {
    const char* run = std::find_if_not(at, end, plain);
    out.append(at, run);
    if (run == end) break;
    auto byte = static_cast<unsigned char>(*run);
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 15];
    at = run + 1;
  }
  out += '\n';
}

// The access log's descriptor; -1 for none. Its file is replaced behind
// the number (dup2) when it is reopened, so writers keep the number.
std::atomic<int> accessLogFd{-1};

// The whole text, or as much as the descriptor takes before an error.
void writeAll(std::string_view text, int fd = STDOUT_FILENO) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// How long the writer gathers lines after the first one arrives, so that
// under load one write carries many lines and a thread that logs wakes the
// writer once per batch, not once per line.
constexpr std::chrono::milliseconds kGatherTime{2};

// Lines waiting for the writer, at most: at 30,000 requests a second, more
// than half a second of log.
constexpr std::size_t kDefaultLogBuffer = 4 << 20;

// A batch this large is given back after it is written: the next ones are
// rarely as large as one written after a stall.
constexpr std::size_t kBatchCapacityKept = 256 * 1024;

// The lines a thread has logged and the writer has not taken yet. Each
// thread adds to its own, so that the loops, which log a line per request,
// do not pass one lock and one buffer between their cores; the writer takes
// every thread's lines at once and puts them back in the order they were
// logged in.
struct StagedLines {
  struct Piece {
    std::uint64_t stamp;  // steady clock, nanoseconds
    std::size_t end;      // in the text
  };
  std::mutex mutex;  // this thread's and the writer's
  std::string text[2];  // console, access log
  std::vector<Piece> pieces[2];
  std::size_t dropped[2] = {0, 0};
  std::size_t room = 0;  // bytes of the shared room this thread holds for its next lines
  bool owned = false;    // by a running thread (under the writer's lock)
};

class LogWriter {
 public:
  explicit LogWriter(std::size_t bufferBytes)
      : room_(bufferBytes),
        roomStep_(std::clamp<std::size_t>(bufferBytes / 64, 256, 16 * 1024)),
        thread_([this] { writeBatches(); }) {
    thread_.detach();  // it lives until the process ends
  }

  // Takes the text of `lines` lines, or counts them as dropped when the
  // buffer has no room for it. The access log's lines wait apart and go to
  // its file.
  void add(std::string_view text, std::size_t lines, bool access = false) {
    StagedLines& staged = ownLines();
    std::size_t kind = access ? 1 : 0;
    {
      std::lock_guard lock(staged.mutex);
      // The room of the whole buffer is taken a step at a time, so that a
      // line seldom touches what the threads share.
      if (staged.room < text.size() && !takeRoom(staged, text.size())) {
        staged.dropped[kind] += lines;
        return;
      }
      staged.room -= text.size();
      staged.text[kind].append(text);
      auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      staged.pieces[kind].push_back({stamp, staged.text[kind].size()});
    }
    // The writer waits for lines, or is about to: it is woken once per batch.
    if (writerIdle_.load()) {
      std::lock_guard lock(mutex_);
      if (writerIdle_.load()) {
        writerIdle_.store(false);
        wakeWriter_.notify_one();
      }
    }
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    flushing_ = true;
    wakeWriter_.notify_one();
    bool done = allWritten_.wait_for(lock, limit, [this] { return !anyWaitingLocked() && !writing_; });
    flushing_ = false;
    return done;
  }

 private:
  bool takeRoom(StagedLines& staged, std::size_t need) {
    std::size_t want = std::max(need - staged.room, roomStep_);
    std::size_t room = room_.load(std::memory_order_relaxed);
    while (true) {
      std::size_t take = std::min(want, room);
      if (staged.room + take < need) return false;
      if (room_.compare_exchange_weak(room, room - take, std::memory_order_relaxed)) {
        staged.room += take;
        return true;
      }
    }
  }

  // The calling thread's lines: one left by a thread that ended, or a new one.
  StagedLines& ownLines() {
    struct Owner {
      LogWriter* writer = nullptr;
      StagedLines* lines = nullptr;
      ~Owner() {
        if (!lines) return;
        std::lock_guard lock(writer->mutex_);
        lines->owned = false;  // what it holds is written all the same
      }
    };
    thread_local Owner owner;
    if (owner.lines) return *owner.lines;
    std::lock_guard lock(mutex_);
    for (auto& each : staged_) {
      if (each->owned) continue;
      owner.lines = each.get();
      break;
    }
    if (!owner.lines) owner.lines = staged_.emplace_back(std::make_unique<StagedLines>()).get();
    owner.lines->owned = true;
    owner.writer = this;
    return *owner.lines;
  }

  // Under mutex_.
  bool anyWaitingLocked() {
    for (auto& each : staged_) {
      std::lock_guard lock(each->mutex);
      if (!each->text[0].empty() || !each->text[1].empty() || each->dropped[0] || each->dropped[1]) return true;
    }
    return false;
  }

  // Every thread's lines of one kind, in the order they were logged; their
  // room goes back once written (giveBack).
  void takeAll(std::size_t kind, std::string& into, std::size_t& dropped) {
    struct Run {
      std::uint64_t stamp;
      const std::string* text;
      std::size_t begin, end;
    };
    for (std::size_t i = 0; i < staged_.size(); ++i) {
      StagedLines& each = *staged_[i];
      std::lock_guard lock(each.mutex);
      taken_[i].text.swap(each.text[kind]);
      taken_[i].pieces.swap(each.pieces[kind]);
      dropped += std::exchange(each.dropped[kind], 0);
    }
    std::vector<Run> runs;
    for (std::size_t i = 0; i < staged_.size(); ++i) {
      std::size_t begin = 0;
      for (const auto& piece : taken_[i].pieces) {
        runs.push_back({piece.stamp, &taken_[i].text, begin, piece.end});
        begin = piece.end;
      }
    }
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.stamp < b.stamp; });
    for (const Run& run : runs) into.append(*run.text, run.begin, run.end - run.begin);
    for (std::size_t i = 0; i < staged_.size(); ++i) {
      taken_[i].text.clear();
      taken_[i].pieces.clear();
    }
  }

  void writeBatches() {
    std::string batch, accessBatch;
    while (true) {
      std::size_t dropped = 0, accessDropped = 0;
      {
        std::unique_lock lock(mutex_);
        writing_ = false;
        if (!anyWaitingLocked()) {
          allWritten_.notify_all();
          // A thread that adds a line from now on wakes the writer.
          writerIdle_.store(true);
          wakeWriter_.wait(lock, [this] { return !writerIdle_.load() || anyWaitingLocked(); });
          writerIdle_.store(false);
        }
        if (!flushing_) wakeWriter_.wait_for(lock, kGatherTime, [this] { return flushing_; });
        taken_.resize(staged_.size());
        takeAll(0, batch, dropped);
        takeAll(1, accessBatch, accessDropped);
        writing_ = true;
      }
      std::size_t written = batch.size() + accessBatch.size();
      if (int fd = accessLogFd.load(); fd >= 0 && !accessBatch.empty()) writeAll(accessBatch, fd);
      if (accessDropped > 0)
        appendLine(batch, std::to_string(accessDropped) +
                              " access log lines were dropped: its file did not take them in time");
      if (accessBatch.capacity() > kBatchCapacityKept) std::string().swap(accessBatch);
      accessBatch.clear();
      writeAll(batch);
      if (dropped > 0) {
        std::string report;
        appendLine(report, std::to_string(dropped) +
                               " log lines were dropped: the reader of the log did not take them in time");
        writeAll(report);
      }
      if (batch.capacity() > kBatchCapacityKept) std::string().swap(batch);
      batch.clear();
      room_.fetch_add(written, std::memory_order_relaxed);
    }
  }

  // Bytes of the buffer no thread holds: the lines waiting, the room each
  // thread holds and this never exceed the buffer's size together.
  std::atomic<std::size_t> room_;
  const std::size_t roomStep_;
  std::mutex mutex_;
  std::condition_variable wakeWriter_;
  std::condition_variable allWritten_;
  std::vector<std::unique_ptr<StagedLines>> staged_;  // never freed: a thread that ends leaves its lines
  struct Taken {
    std::string text;
    std::vector<StagedLines::Piece> pieces;
  };
  std::vector<Taken> taken_;  // the writer's, kept from one batch to the next
  std::atomic<bool> writerIdle_{false};
  bool writing_ = false;
  bool flushing_ = false;
  std::thread thread_;
};

// Set once; never destroyed, so lines logged while the process ends still
// have somewhere to go.
std::atomic<LogWriter*> logWriter{nullptr};

// Before the writer starts: one write per call keeps lines whole when
// several threads log at once, and the lock keeps their order.
std::mutex directWriteMutex;

// The console log's file, when standard output was one at the writer's start.
std::string consoleLogPath;

// Registered at start, used by the loop's thread only.
std::vector<std::function<std::string()>>& reopeners() {
  static std::vector<std::function<std::string()>> all;
  return all;
}

void writeLines(std::string_view text, std::size_t lines) {
  if (LogWriter* writer = logWriter.load(std::memory_order_acquire)) return writer->add(text, lines);
  std::lock_guard lock(directWriteMutex);
  writeAll(text);
}
}  // namespace

void startLogWriter() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::size_t bufferBytes = kDefaultLogBuffer;
    if (const char* kib = std::getenv("OSTRIVO_LOG_BUFFER_KIB"); kib && std::atoll(kib) > 0)
      bufferBytes = static_cast<std::size_t>(std::atoll(kib)) << 10;
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
      char path[4096];
      ssize_t n = ::readlink("/proc/self/fd/1", path, sizeof path - 1);
      if (n > 0 && path[0] == '/') consoleLogPath.assign(path, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(directWriteMutex);  // no direct write is half done
    logWriter.store(new LogWriter(bufferBytes), std::memory_order_release);
    // A start-up that fails returns from main: what it logged goes out first.
    std::atexit([] { flushLog(kLogFlushLimitAtExit); });
  });
}

std::string reopenLogFiles() {
  std::vector<std::string> said;
  if (!consoleLogPath.empty()) {
    // The file may have been renamed away: open it anew under its name. A
    // batch being written meanwhile goes whole to the one or the other.
    int fd = ::open(consoleLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
      said.push_back("cannot reopen " + consoleLogPath + ": " + std::strerror(errno));
    else said.push_back("reopened " + consoleLogPath);
    if (fd >= 0) ::close(fd);
  }
  for (auto& reopen : reopeners()) said.push_back(reopen());
  if (said.empty()) return "no log file to reopen (the console log goes to a terminal, a pipe or the journal)";
  std::string text;
  for (const std::string& each : said) text += (text.empty() ? "" : "; ") + each;
  return text;
}

void onLogReopen(std::function<std::string()> reopen) { reopeners().push_back(std::move(reopen)); }

namespace {

int openForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

std::string openAccessLog(const std::string& path) {
  int fd = openForAppending(path);
  if (fd < 0) return path + ": " + std::strerror(errno);
  if (int old = accessLogFd.exchange(fd); old >= 0) ::close(old);
  static bool registered = false;
  if (!registered) {
    registered = true;
    onLogReopen([path] {
      int fresh = openForAppending(path);
      int fd = accessLogFd.load();
      if (fresh < 0 || fd < 0 || ::dup2(fresh, fd) < 0) {
        std::string failed = "cannot reopen " + path + ": " + std::strerror(errno);
        if (fresh >= 0) ::close(fresh);
        return failed;
      }
      ::close(fresh);
      return "reopened " + path;
    });
  }
  return {};
}

void writeAccessLine(std::string_view line) {
  int fd = accessLogFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  thread_local std::string text;
  text.assign(line);
  text += '\n';
  if (LogWriter* writer = logWriter.load(std::memory_order_acquire)) return writer->add(text, 1, true);
  std::lock_guard lock(directWriteMutex);
  writeAll(text, fd);
}

bool flushLog(std::chrono::milliseconds limit) {
  LogWriter* writer = logWriter.load(std::memory_order_acquire);
  return !writer || writer->flush(limit);
}

void logLine(std::string_view message) {
  if (capturing) capturing->lines_.emplace_back(message);
  thread_local std::string line;
  line.clear();
  appendLine(line, message);
  writeLines(line, 1);
}

void logLineNotReplayed(std::string_view message) {
  LogCapture* kept = capturing;
  capturing = nullptr;
  logLine(message);
  capturing = kept;
}

void logLines(const std::vector<std::string>& messages) {
  if (messages.empty()) return;
  std::string text;
  for (const std::string& message : messages) appendLine(text, message);
  writeLines(text, messages.size());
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

bool LineEveryInterval::say(std::string_view message, Clock::time_point now) {
  std::string line;
  {
    std::lock_guard guard(lock_);
    if (said_ && now - last_ < interval_) {
      ++heldBack_;
      return false;
    }
    line.assign(message);
    if (heldBack_)
      line += " (and " + std::to_string(heldBack_) + " more like it since the last such line)";
    said_ = true;
    last_ = now;
    heldBack_ = 0;
  }
  logLine(line);
  return true;
}

}  // namespace ostrivo
