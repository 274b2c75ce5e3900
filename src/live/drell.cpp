#include "live/drell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/strings.hpp"
#include "live/hub.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

namespace {

// The record that browsers receive; replaced whole, read under the lock.
std::mutex chainMutex;
DrellChainRecord DrellChainInfo;
Message chainFrame;  // of DrellChainInfo; made when first asked for

constexpr int kChainLines = 72;

std::vector<std::string_view> splitBar(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t bar = line.find('|');
    parts.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) return parts;
    line.remove_prefix(bar + 1);
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DrellBlockInfo& b) {
  j = nlohmann::ordered_json{{"hash", b.Hash}, {"height", b.Height}, {"time", b.Time},
                             {"host", b.Host}, {"size", b.Size},     {"parent", b.Parent}};
}

void to_json(nlohmann::ordered_json& j, const DrellChainRecord& r) {
  j = nlohmann::ordered_json::object();
  j["DataType"] = r.DataType;
  if (r.DataContent) {
    j["DataContent"] = nlohmann::ordered_json::array();
    for (const DrellBlockInfo& b : *r.DataContent) j["DataContent"].push_back(b);
  } else {
    j["DataContent"] = nullptr;
  }
}

void to_json(nlohmann::ordered_json& j, const InfoTick& t) {
  j = nlohmann::ordered_json{{"DataType", t.DataType}, {"DataContent", t.DataContent}};
}

namespace {

// Hands the lines of a file to `onLine(number, text)`, counted from its end
// (0 is the last line), up to and including line `last` (a negative `last`
// reads to the start). A line feed that ends the file belongs to the last
// line; carriage returns are dropped. The line where the reading stopped
// early (the file's start, or a file that shrank) is handed over as well.
// Returns false when the file cannot be opened.
template <class OnLine>
bool scanLinesFromEnd(const std::string& filepath, int last, OnLine onLine) {
  UniqueFd fd(::open(filepath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const off_t size = st.st_size;
  // Read backwards in blocks; the bytes are handled one at a time from the
  // end, so only the tail that the lines asked for need is read.
  char block[4096];
  std::string reversed;  // the current line, last byte first
  int lineCnt = 0;
  off_t blockStart = size;
  for (off_t cursor = size - 1; cursor >= 0; --cursor) {
    if (cursor < blockStart) {
      blockStart = std::max<off_t>(0, cursor + 1 - static_cast<off_t>(sizeof block));
      std::size_t want = static_cast<std::size_t>(cursor + 1 - blockStart);
      ssize_t got = ::pread(fd.get(), block, want, blockStart);
      if (got != static_cast<ssize_t>(want)) break;  // the file shrank or broke: stop here
    }
    char c = block[cursor - blockStart];
    if (c == '\r') continue;
    if (c == '\n' && cursor != size - 1) {
      onLine(lineCnt, std::string(reversed.rbegin(), reversed.rend()));
      if (lineCnt == last) return true;
      ++lineCnt;
      reversed.clear();
      continue;
    }
    reversed += c;
  }
  onLine(lineCnt, std::string(reversed.rbegin(), reversed.rend()));
  return true;
}

}  // namespace

std::pair<std::string, bool> lastLineOf(const std::string& filepath, int index) {
  std::pair<std::string, bool> result{"", false};
  scanLinesFromEnd(filepath, index, [&](int number, std::string line) { result = {std::move(line), number == index}; });
  return result;
}

void parseChainLine(const std::string& line, DrellChainRecord& record) {
  auto parts = splitBar(line);
  if (parts.size() < 6) return;
  DrellBlockInfo block;
  block.Hash = std::string(parts[0]);
  // Negative 32-bit values wrap to their two's complement.
  block.Height = static_cast<std::uint32_t>(parseDecimal<std::int32_t>(parts[1]).value_or(0));
  block.Time = parseDecimal<std::int64_t>(parts[2]).value_or(0);
  block.Host = std::string(parts[3]);
  block.Size = static_cast<std::uint32_t>(parseDecimal<std::int32_t>(parts[4]).value_or(0));
  block.Parent = std::string(parts[5]);
  if (!record.DataContent) record.DataContent.emplace();
  record.DataContent->push_back(std::move(block));
}

void loadChainStatus(const std::string& filepath) {
  DrellChainRecord fresh;
  fresh.DataType = "DrellChainInfo";
  fresh.DataContent.emplace();
  // One pass over the file's tail (not one per line): every line handed
  // over is one of the last kChainLines, newest first.
  scanLinesFromEnd(filepath, kChainLines - 1, [&](int, const std::string& line) { parseChainLine(line, fresh); });
  std::lock_guard lock(chainMutex);
  DrellChainInfo = std::move(fresh);
  chainFrame.reset();
}

std::string chainStatusMessage() { return std::string(chainStatusFrame()->payload()); }

Message chainStatusFrame() {
  std::lock_guard lock(chainMutex);
  if (!chainFrame) chainFrame = std::make_shared<const Frame>(makeJson(DrellChainInfo));
  return chainFrame;
}

}  // namespace ostrivo
