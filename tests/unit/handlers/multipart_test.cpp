// The streaming multipart parser, fed in pieces of every size.
#include <gtest/gtest.h>

#include <string>

#include "handlers/multipart.hpp"

using namespace ostrivo;

TEST(Multipart, FindsTheFilePartWhateverThePieceSizes) {
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"a\\\"b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nline1\r\n--XBnot\r\n--X\r\n--XB--\r\nepilogue";
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    std::string name, data;
    int ends = 0;
    MultipartParser parser(
        "XB",
        [&](const MultipartPartHeader& h) {
          if (h.name != "file0") return false;
          name = h.filename.value_or("?");
          return true;
        },
        [&](std::string_view d, bool end) {
          data += d;
          ends += end;
        });
    for (std::size_t i = 0; i < body.size(); i += piece) parser.feed(std::string_view(body).substr(i, piece));
    EXPECT_TRUE(parser.complete()) << piece;
    EXPECT_EQ(name, "a\"b.txt");
    EXPECT_EQ(data, "line1\r\n--XBnot\r\n--X");
    EXPECT_EQ(ends, 1);
  }
}

TEST(Multipart, IncompleteOrBrokenBodiesAreNotComplete) {
  for (std::string body :
       {std::string("--XB\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"a\"\r\n\r\ndata"),
        std::string("--XBgarbage"), std::string(""), std::string("no delimiter at all")}) {
    MultipartParser parser(
        "XB", [](const MultipartPartHeader&) { return true; }, [](std::string_view, bool) {});
    parser.feed(body);
    EXPECT_FALSE(parser.complete()) << body;
  }
  EXPECT_EQ(formBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(formBoundary("Multipart/Form-Data;boundary=xyz"), "xyz");
  EXPECT_FALSE(formBoundary("application/json"));
  EXPECT_FALSE(formBoundary("multipart/form-data"));
  EXPECT_EQ(headerParameter("form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC.txt", "filename"), "\xE2\x82\xAC.txt");
}

// Complete, failed and the part's data after feeding body in two pieces, the
// first `split` bytes long.
struct SplitOutcome {
  bool complete, failed;
  std::string data;
};
SplitOutcome feedSplit(const std::string& body, std::size_t split) {
  SplitOutcome out{};
  MultipartParser parser(
      "XB", [](const MultipartPartHeader&) { return true; }, [&](std::string_view d, bool) { out.data += d; });
  parser.feed(std::string_view(body).substr(0, split));
  parser.feed(std::string_view(body).substr(split));
  out.complete = parser.complete();
  out.failed = parser.failed();
  return out;
}

TEST(Multipart, BlanksAfterADelimiterGiveTheSameAnswerWhereverThePiecesEnd) {
  auto body = [](std::size_t blanks) {
    return "--XB" + std::string(blanks, ' ') + "\r\nContent-Disposition: form-data; name=\"ab\"\r\n\r\nhello\r\n--XB--";
  };
  // A little padding is read past at every split point, even one inside it.
  const std::string some = body(100);
  for (std::size_t split = 0; split <= some.size(); ++split) {
    SplitOutcome o = feedSplit(some, split);
    EXPECT_TRUE(o.complete) << split;
    EXPECT_EQ(o.data, "hello") << split;
  }
  // Too much padding fails the body whole or in pieces: split inside the
  // blanks (past the old limit of buffered bytes) and after them.
  const std::string lots = body(150);
  for (std::size_t split : {std::size_t{145}, std::size_t{150}, std::size_t{160}, lots.size()}) {
    SplitOutcome o = feedSplit(lots, split);
    EXPECT_TRUE(o.failed) << split;
    EXPECT_FALSE(o.complete) << split;
  }
}
