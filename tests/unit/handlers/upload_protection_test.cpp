/*
 * Runs a table of path spellings through inUploadDirectory. A leading "./", doubled slashes and
 * backslashes still lead into upload, while a longer first segment, another case or an upload
 * further down does not; a failure prints its path.
 */
#include "handlers/upload_protection.hpp"

#include <gtest/gtest.h>

namespace ostrivo {
namespace {

TEST(UploadProtection, KnowsEveryPathSpellingOfTheUploadDirectory) {
  struct Case {
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"upload", true},          {"upload/", true},          {"upload/abc/index.html", true},
      {"./upload/abc/", true},   {"//upload//abc/", true},   {"upload\\abc", true},
      {"././upload", true},      {"uploads/abc", false},     {"pub/upload/abc", false},
      {"upload2", false},        {"", false},                {"./", false},
      {"Upload/abc", false},     {"pub/index.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inUploadDirectory(c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace ostrivo
