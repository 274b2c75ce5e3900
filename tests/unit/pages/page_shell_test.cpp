// The page shell: product names that cannot leave the site directory.
#include <gtest/gtest.h>

#include <string>

#include "pages/page_shell.hpp"

using namespace ostrivo;

TEST(ProductName, NothingThatLeavesTheSiteDirectory) {
  for (const char* bad : {"", ".", "..", "a/b", "/etc", "a\\b", "..\\x"}) EXPECT_FALSE(isProductName(bad)) << bad;
  EXPECT_FALSE(isProductName(std::string("a\0b", 3)));
  for (const char* good : {"5", "1000005", "intro", "...", "a.b", "-1"}) EXPECT_TRUE(isProductName(good)) << good;
}
