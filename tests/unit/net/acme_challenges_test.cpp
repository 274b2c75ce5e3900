// The ACME challenge store the handshake and the HTTP-01 answer read: tokens
// and names that could leave their directory.
#include <gtest/gtest.h>

#include "net/acme_challenges.hpp"

using namespace ostrivo;

TEST(AcmeChallenges, TokensAndNamesThatCouldLeaveTheirDirectoryAreRefused) {
  EXPECT_TRUE(isChallengeToken("abc-DEF_123"));
  for (const char* token : {"", "../x", "a/b", "a.b", "a%2fb"}) EXPECT_FALSE(isChallengeToken(token)) << token;
  EXPECT_FALSE(putHttpChallenge("../escape", "x"));
  EXPECT_FALSE(httpChallengeAnswer("../../conf.yaml"));
}
