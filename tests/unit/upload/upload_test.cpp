// Uploads: the name rules.
#include <gtest/gtest.h>

#include <string>

#include "upload/upload.hpp"

using namespace ostrivo;

// Checks the characters checkFileName replaces and the directory names uploadDirectoryName makes.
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
  // The length is fixed at 64, and a first argument one higher gives the same file another
  // directory.
  EXPECT_EQ(uploadDirectoryName(1756684800000, "report.pdf").size(), 64u);
  EXPECT_NE(uploadDirectoryName(1756684800000, "report.pdf"), uploadDirectoryName(1756684800001, "report.pdf"));
}
