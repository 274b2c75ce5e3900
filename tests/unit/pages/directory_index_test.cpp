// The directory index: what it adds to a page's head, and only for the
// exact language tag.
#include <gtest/gtest.h>

#include <string>

#include "pages/directory_index.hpp"

using namespace ostrivo;

// Each addition depends on its own exact marker. The language needs the tag with double quotes and
// no other attribute, the language's sheet goes after the first title end, and the shared sheets
// go before the head's end. A missing marker skips only its own addition, and an unknown language
// such as "xx" gives an empty lang value.
TEST(HeaderAdditions, StyleSheetsTitleLinkAndOnlyTheExactLanguageTag) {
  struct Case {
    std::string page, lang, expected;
  } cases[] = {
      {"<html lang=\"en\"><head><title>T</title></head>", "tw",
       "<html lang=\"zh-Hant\"><head><title>T</title><link rel=\"stylesheet\" href=\"/fixed/css/tw.css\" />"
       "<link rel=\"stylesheet\" href=\"/fixed/css/navbar2.css\">\n"
       "<link rel=\"stylesheet\" href=\"/fixed/css/page.css\">\n</head>"},
      {"<html lang='en'><title>T</title>", "jp",
       "<html lang='en'><title>T</title><link rel=\"stylesheet\" href=\"/fixed/css/jp.css\" />"},
      {"<html lang=\"en\" dir=\"ltr\">", "cn", "<html lang=\"en\" dir=\"ltr\">"},
      {"<html lang=\"en\"></title></title>", "xx",
       "<html lang=\"\"></title><link rel=\"stylesheet\" href=\"/fixed/css/xx.css\" /></title>"},
      {"no markup at all", "en", "no markup at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(addSharedHeadElements(c.page, c.lang), c.expected) << c.page;
}
