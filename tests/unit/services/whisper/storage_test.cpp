// The whisper sweep's link rules: which message links an upload directory.
#include <gtest/gtest.h>

#include <string>

#include "services/whisper/storage.hpp"

using namespace ostrivo;

namespace {
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
}  // namespace

TEST(UploadLink, RulesOfTheFirstHref) {
  struct Case {
    std::string msg;
    std::string directory;  // empty: nothing to remove
  } cases[] = {
      {"<a href='/upload/" + kHex + "/f.txt'>", kHex},
      {"<a href=\"https://host/upload/" + kHex + "\">", kHex},
      {"<a href=/upload/" + kHex + "/f>", ""},
      {"<a href='/files/" + kHex + "'>", ""},
      {"<a href='/upload/" + kHex.substr(0, 63) + "'>", ""},
      {"<a href='/upload/../../" + kHex.substr(6) + "'>", ""},
      {"<a href='/upload/" + kHex.substr(0, 30) + "/" + kHex.substr(31) + "'>", ""},
      {"text that ends with href=", ""},
      {"<a href='/upload/" + kHex, ""},                                // no closing quote
      {"<a href=\"/upload/" + kHex + "'>", ""},                        // other quote does not close
      {"<a href='/x'>a</a><a href='/upload/" + kHex + "'>b</a>", ""},  // only the first href counts
      {"no link at all", ""},
  };
  for (const Case& c : cases) {
    auto link = whisper::uploadLinkOf(c.msg);
    EXPECT_EQ(link ? link->directory : "", c.directory) << c.msg;
  }
  auto link = whisper::uploadLinkOf("<a href='/upload/" + kHex + "/name.txt'>");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->afterUpload, kHex + "/name.txt");
}
