// The product page's text: line breaks only where no block closes.
#include <gtest/gtest.h>

#include "pages/product_page.hpp"

using namespace ostrivo;

// One closing block tag anywhere turns the breaks off for the whole text, even for lines after it.
// An unclosed <p> or an inline </span> does not. Only the "\n" is replaced; a "\r" before it
// stays.
TEST(addLineBreaks, OnlyTextWithoutBlockClosersGetsBreaks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\nb", "a<br />b"},
      {"a\r\nb\n", "a\r<br />b<br />"},
      {"", ""},
      {"<div>a\nb</div>", "<div>a\nb</div>"},
      {"<p>a</p>\nb", "<p>a</p>\nb"},
      {"<ul><li>a</li>\n</ul>", "<ul><li>a</li>\n</ul>"},
      {"<table></table>\nx", "<table></table>\nx"},
      {"<span>a</span>\nb", "<span>a</span><br />b"},
      {"<p>open only\nx", "<p>open only<br />x"},
  };
  for (const auto& c : cases) EXPECT_EQ(addLineBreaks(c.in), c.out) << c.in;
}
