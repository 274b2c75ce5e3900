// The ACME client's parts that need no CA: the wait a Retry-After asks for.
#include <gtest/gtest.h>

#include <ctime>

#include "acme/client.hpp"
#include "base/http_date.hpp"

using namespace ostrivo;
using namespace ostrivo::acme;

TEST(AcmeClientParts, RetryAfterReadsSeconds) {
  EXPECT_EQ(retryAfterSeconds("120").count(), 120);
  EXPECT_EQ(retryAfterSeconds(" 5 ").count(), 5);
  EXPECT_EQ(retryAfterSeconds("Wed, 21 Oct 2015 07:28:00 GMT").count(), 0);  // past
  auto inAnHour = retryAfterSeconds(httpDate(std::time(nullptr) + 3600)).count();
  EXPECT_GE(inAnHour, 3590);
  EXPECT_LE(inAnHour, 3600);
  EXPECT_EQ(retryAfterSeconds("soon").count(), 0);
  EXPECT_EQ(retryAfterSeconds("").count(), 0);
}
