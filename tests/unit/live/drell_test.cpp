// The chain status file and its parsers: the last lines of a file, the
// fields of a line, and the message of the newest blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "live/drell.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

namespace {

// A file that lives as long as the object. The process id and a counter make up the name, so test
// processes running side by side and several files within one test do not collide.
struct TempFile {
  fs::path path;
  explicit TempFile(const std::string& bytes) {
    path = fs::temp_directory_path() / ("live_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before a reader opens it. Binary mode keeps "\r\n" as given.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { fs::remove(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Takes the bytes the whole way: to a file, through the loader, out as the JSON message and back
// into blocks. The loader and the message share state outside this function, so the message must
// be read after the load, and a later call replaces the result of an earlier one.
std::vector<DrellBlockInfo> parseFile(const std::string& bytes) {
  TempFile file(bytes);
  loadChainStatus(file.path.string());
  auto j = nlohmann::json::parse(chainStatusMessage());
  EXPECT_EQ(j["DataType"], "DrellChainInfo");
  std::vector<DrellBlockInfo> blocks;
  // The JSON names are read in the order of the struct's members, which the brace initialisation
  // relies on.
  for (auto& b : j["DataContent"])
    blocks.push_back({b["hash"], b["height"], b["time"], b["host"], b["size"], b["parent"]});
  return blocks;
}

}  // namespace

// Index 0 is the last line. When the index goes past the start, found is false but the line still
// holds the first one, as "a" at index 3 shows, so callers have to look at found.
TEST(lastLineOf, CountsFromTheEndAndKeepsOnlyAFinalLineFeed) {
  struct Case {
    std::string bytes;
    int index;
    std::string line;
    bool found;
  } cases[] = {
      {"a\nb\nc", 0, "c", true},
      {"a\nb\nc", 2, "a", true},
      {"a\nb\nc", 3, "a", false},
      {"a\nb\n", 0, "b\n", true},      // the file's last line feed stays in the last line
      {"a\r\nb\r\n", 0, "b\n", true},  // carriage returns are dropped wherever they stand
      {"a\r\nb\r\n", 1, "a", true},
      {"x\ry", 0, "xy", true},
      {"", 0, "", true},  // an empty file has one empty line
      {"", 1, "", false},
      {"\nabc", 1, "", true},  // a first byte line feed ends the scan at the start
      {"\rabc", 0, "abc", true},
  };
  for (const auto& c : cases) {
    TempFile file(c.bytes);
    auto [line, found] = lastLineOf(file.path.string(), c.index);
    EXPECT_EQ(found, c.found) << testing::PrintToString(c.bytes) << " index " << c.index;
    EXPECT_EQ(line, c.line) << testing::PrintToString(c.bytes) << " index " << c.index;
  }
  // A file that cannot be opened counts as not found, unlike an empty one.
  EXPECT_FALSE(lastLineOf("/nonexistent/chain.txt", 0).second);
}

TEST(lastLineOf, LongFilesAcrossReadBlocks) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += "line" + std::to_string(i) + "\n";
  TempFile file(bytes);
  EXPECT_EQ(lastLineOf(file.path.string(), 0).first, "line2999\n");
  EXPECT_EQ(lastLineOf(file.path.string(), 1500).first, "line1499");
  EXPECT_EQ(lastLineOf(file.path.string(), 2999).first, "line0");
}

// Height and size are read as signed 32-bit numbers and then stored unsigned: "-1" becomes
// 4294967295, while the text "4294967295" is out of range and gives 0. Time is a signed 64-bit
// number. A field must be a number from end to end, so "12a" and " 7" give 0, not a part of it.
TEST(parseChainLine, NumberRules) {
  struct Case {
    std::string height, time, size;
    std::uint32_t h;
    std::int64_t t;
    std::uint32_t s;
  } cases[] = {
      {"5", "99", "300", 5, 99, 300},
      {"-1", "-5", "-2147483648", 4294967295u, -5, 2147483648u},
      {"4294967295", "1e3", "2147483648", 0, 0, 0},
      {"abc", "", " 7", 0, 0, 0},
      {"+12", "9223372036854775807", "2147483647", 12, INT64_MAX, 2147483647u},
      {"--1", "9223372036854775808", "0x10", 0, 0, 0},
      {"-2147483649", "-9223372036854775808", "12a", 0, INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    DrellChainRecord record;
    parseChainLine("h|" + c.height + "|" + c.time + "|host|" + c.size + "|p", record);
    // Guards the front() below; a bad number must zero its field, not lose the block.
    ASSERT_TRUE(record.DataContent && record.DataContent->size() == 1) << c.height;
    const auto& b = record.DataContent->front();
    EXPECT_EQ(b.Height, c.h) << c.height;
    EXPECT_EQ(b.Time, c.t) << c.time;
    EXPECT_EQ(b.Size, c.s) << c.size;
  }
}

TEST(parseChainLine, SixFieldsOrNothingAndExtraFieldsIgnored) {
  DrellChainRecord record;
  parseChainLine("h|5|99|nodeA|300", record);
  parseChainLine("", record);
  // Neither a five-field line nor an empty one creates the list, so it stays unset rather than
  // empty.
  EXPECT_FALSE(record.DataContent);
  parseChainLine("h|5|99|nodeA|300|p|extra|more", record);
  ASSERT_EQ(record.DataContent->size(), 1u);
  EXPECT_EQ(record.DataContent->front().Parent, "p");
  EXPECT_EQ(record.DataContent->front().Host, "nodeA");
}

TEST(loadChainStatus, LastSeventyTwoLinesNewestFirst) {
  std::string bytes;
  for (int i = 1; i <= 100; ++i) bytes += formatText("h%d|%d|0|x|0|p\n", i, i);
  // Without its last line feed the newest line ends in "p"; the checks at the end show what
  // happens when it stays.
  bytes.pop_back();
  auto blocks = parseFile(bytes);
  ASSERT_EQ(blocks.size(), 72u);
  EXPECT_EQ(blocks.front().Hash, "h100");
  // 72 lines back from 100, both ends counted: 100 - 72 + 1 = 29.
  EXPECT_EQ(blocks.back().Hash, "h29");

  // A five-field line uses up an index but gives no block.
  auto fewer = parseFile("a|1|2|3|4|5\nshort|1|2|3|4\nb|1|2|3|4|5");
  ASSERT_EQ(fewer.size(), 2u);
  EXPECT_EQ(fewer[0].Hash, "b");
  EXPECT_EQ(fewer[1].Hash, "a");

  // The last line keeps its line feed, which lands in the last field, the parent; a carriage
  // return before it is dropped.
  EXPECT_EQ(parseFile("h|5|99|nodeA|300|p\n").front().Parent, "p\n");
  EXPECT_EQ(parseFile("h|5|99|nodeA|300|p\r\n").front().Parent, "p\n");
  // The one empty line of an empty file gives no block, and the blocks loaded before are gone.
  EXPECT_TRUE(parseFile("").empty());
}
