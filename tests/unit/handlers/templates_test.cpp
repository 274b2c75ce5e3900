// Templates: what is escaped and what is trusted.
#include <gtest/gtest.h>

#include <string>

#include "handlers/templates.hpp"

using namespace ostrivo;

// Fills one set of data with plain values and ready-made HTML, renders a page and searches the
// output. Plain values come out escaped, HeadAdditional and an anchor's Link come out unchanged,
// and a javascript: address given for a language does not appear.
TEST(Templates, PlainTextIsEscapedTrustedHtmlIsNot) {
  loadTemplates();
  TemplateData data;
  data.set("title", "<b>T</b>");
  data.set("HeadAdditional", "<meta name=\"x\">");
  data.set("lang", "en");
  auto& anchor = data.add("anchors");
  anchor.set("Link", "<a href='/page/en/5' >Five</a>");
  data.add("languages").set("Name", "English").set("Link", "javascript:alert(1)");
  data.add("languages").set("Name", "<i>cn</i>").set("Link", "/pages/cn");
  data.set("languages_show", "YES");
  std::string page = renderTemplate("page2.html", data);
  EXPECT_NE(page.find("<title>&lt;b&gt;T&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"x\">"), std::string::npos);
  EXPECT_NE(page.find("<a href='/page/en/5' >Five</a>"), std::string::npos);
  EXPECT_EQ(page.find("javascript:alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;i&gt;cn&lt;/i&gt;"), std::string::npos);
  // The language rows are still in the data; emptying this value alone removes their links.
  data.set("languages_show", "");
  EXPECT_EQ(renderTemplate("page2.html", data).find("/pages/cn"), std::string::npos);
}
