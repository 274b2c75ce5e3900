// Uploads: the name rules and the streaming multipart parser.
#include <gtest/gtest.h>

#include <string>

#include "upload/multipart.hpp"
#include "upload/upload.hpp"

using namespace ostrivo;

// Checks the upload naming functions, then feeds MultipartParser whole, cut and broken bodies, and
// ends with the helpers that read header parameters.
TEST(CheckFileName, SixCharactersBecomeUnderscores) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"my file.txt", "my_file.txt"},
      {"a'b\"c|d.txt", "a_b_c_d.txt"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a\\b", "a_b"},
      {"", ""},
      {"ok-name_1.PDF", "ok-name_1.PDF"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkFileName(c.in), c.out) << c.in;
  EXPECT_EQ(uploadDirectoryName(1756684800000, "report.pdf").size(), 64u);
  EXPECT_NE(uploadDirectoryName(1756684800000, "report.pdf"), uploadDirectoryName(1756684800001, "report.pdf"));
}

// The expected name, data and single end must not depend on how the body is cut.
TEST(Multipart, FindsTheFilePartWhateverThePieceSizes) {
  const std::string body =
      "preamble\r\n--XB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"file0\"; filename=\"a\\\"b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nline1\r\n--XBnot\r\n--X\r\n--XB--\r\nepilogue";
  // Small pieces split delimiters and headers at many offsets; 1000 exceeds the body, so it
  // arrives whole.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    std::string name, data;
    int ends = 0;
    MultipartParser parser(
        "XB",
        [&](const MultipartPartHeader& h) {
          // Refusing "note" must keep its "hello" out of data.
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
    // --XBnot and --X only resemble the delimiter and stay data; the line break before the real
    // delimiter does not.
    EXPECT_EQ(data, "line1\r\n--XBnot\r\n--X");
    EXPECT_EQ(ends, 1);
  }
}

// A missing closing delimiter, garbage after the boundary, an empty body and plain text all leave
// the parser incomplete.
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
  // The extended filename* form answers for "filename", with its percent escapes decoded to bytes.
  EXPECT_EQ(headerParameter("form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC.txt", "filename"), "\xE2\x82\xAC.txt");
}
