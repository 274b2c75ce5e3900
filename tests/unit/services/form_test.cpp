// Form bodies: URL-encoded and multipart.
#include <gtest/gtest.h>

#include <string>

#include "services/form.hpp"

using namespace ostrivo;

// Feeds hand-written bodies to the two form parsers and checks the fields they return.
TEST(Forms, UrlEncodedAndMultipart) {
  FormFields url = parseUrlEncoded("id=5&title=a+b%26c&url=&id=6&broken=%zz");
  // The id key comes twice, and the first value is the one kept.
  EXPECT_EQ(url.at("id"), "5");
  EXPECT_EQ(url.at("title"), "a b&c");
  EXPECT_EQ(url.at("url"), "");
  EXPECT_EQ(url.count("broken"), 0u);
  std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"visit\"\r\n\r\n7\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"msg\"\r\n\r\nline1\r\nline2\r\n--XX--\r\n";
  FormFields multi = parseMultipart(body, "XX");
  EXPECT_EQ(multi.at("visit"), "7");
  EXPECT_EQ(multi.at("msg"), "line1\r\nline2");
  // The part with a filename is an upload, so it yields no field.
  EXPECT_EQ(multi.count("f"), 0u);
}
