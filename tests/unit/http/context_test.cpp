// The context of an exchange: a redirect's Location escaped.
#include <gtest/gtest.h>

#include "http/context.hpp"

using namespace ostrivo;

TEST(Context, RedirectEscapesWhatCannotStandInALocation) {
  Context ctx;
  ctx.req.setHead("GET", "/", 11, true);
  // The space, quote, angle brackets, CR and LF become percent escapes; slashes and the UTF-8
  // bytes of ж stay. The body's link repeats the escaped form.
  ctx.redirect(Status::MovedPermanently, "/a b/\"><script>/\r\n/ж/");
  EXPECT_EQ(ctx.res.header("Location"), "/a%20b/%22%3E%3Cscript%3E/%0D%0A/ж/");
  EXPECT_EQ(ctx.res.body, "<a href=\"/a%20b/%22%3E%3Cscript%3E/%0D%0A/ж/\">Moved Permanently</a>.\n\n");
}
