// Static files: the paths they may be served from and the ranges of an
// answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.hpp"
#include "handlers/static_files.hpp"
#include "http/context.hpp"
#include "support/answer_of.hpp"

using namespace ostrivo;
namespace fs = std::filesystem;

TEST(Paths, PercentDecodingAndDotDot) {
  EXPECT_EQ(percentDecode("/a%20b", false).value(), "/a b");
  EXPECT_EQ(percentDecode("a+b", true).value(), "a b");
  EXPECT_EQ(percentDecode("a+b", false).value(), "a+b");
  for (const char* bad : {"%", "%2", "%zz", "/a%g1"}) EXPECT_FALSE(percentDecode(bad, false)) << bad;
  EXPECT_TRUE(hasDotDotElement("/a/../b"));
  EXPECT_TRUE(hasDotDotElement(".."));
  EXPECT_TRUE(hasDotDotElement("/a/..\\b"));
  EXPECT_FALSE(hasDotDotElement("/a/..b/c.."));
}

Context rangeRequest(std::string_view range) {
  Context ctx;
  ctx.req.setHead("GET", "/", 11, true);
  ctx.req.addField("Range", range);
  return ctx;
}

TEST(Ranges, SuffixOfAnEmptyFileIsTheWholeEmptyFile) {
  fs::path dir = fs::temp_directory_path() / ("ostrivo-ranges-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "empty.txt").flush();
  std::ofstream(dir / "some.txt") << "abcdef";
  // The last bytes of an empty file: a plain 200 without Content-Range, not
  // a range that ends before it starts.
  Context empty = rangeRequest("bytes=-3");
  ASSERT_TRUE(serveFile(empty, dir / "empty.txt"));
  AnswerSeen emptyAnswer = answerOf(empty);
  EXPECT_EQ(emptyAnswer.status, Status::Ok);
  EXPECT_EQ(emptyAnswer.contentRange, "");
  EXPECT_EQ(emptyAnswer.body, "");
  // The same range of a file with bytes is still answered in part.
  Context some = rangeRequest("bytes=-3");
  ASSERT_TRUE(serveFile(some, dir / "some.txt"));
  AnswerSeen someAnswer = answerOf(some);
  EXPECT_EQ(someAnswer.status, Status::PartialContent);
  EXPECT_EQ(someAnswer.contentRange, "bytes 3-5/6");
  EXPECT_EQ(someAnswer.body, "def");
  // Any start inside an empty file is past its end.
  Context from = rangeRequest("bytes=0-");
  ASSERT_TRUE(serveFile(from, dir / "empty.txt"));
  AnswerSeen fromAnswer = answerOf(from);
  EXPECT_EQ(fromAnswer.status, Status::RangeNotSatisfiable);
  EXPECT_EQ(fromAnswer.contentRange, "bytes */0");
  fs::remove_all(dir);
}
