// TLS contexts: the server name a certificate is looked up under.
#include <gtest/gtest.h>

#include "net/tls.hpp"

using namespace ostrivo;

TEST(ServerName, ShortenedOnlyWithTwoOrMoreDots) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x.y.z", "y.z"}, {"w.x.y.z", "x.y.z"}, {"y.z", "y.z"}, {"localhost", "localhost"}, {"", ""}, {"a..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(shortenServerName(c.in), c.out) << c.in;
}
