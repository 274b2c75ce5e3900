/*
 * Checks the connection ids, Retry tokens and stateless reset tokens a QUIC server hands out. An
 * id is made for one event loop and must lead back to that loop, given the number of loops. Retry
 * tokens are made and checked with the same key, address and clock, and yield the client's
 * original id only while all of these fit. Reset tokens are derived from key and id alone.
 */
#include "net/quic_ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ostrivo {
namespace {

TEST(ConnectionIds, EachSaysTheLoopThatMadeIt) {
  for (std::size_t loops : {1u, 2u, 15u, 256u}) {
    for (std::size_t loop = 0; loop < loops; ++loop) {
      // Ids are random, so one right answer could be luck; each loop gets 20.
      for (int i = 0; i < 20; ++i) {
        std::string id = makeConnectionId(loop);
        ASSERT_EQ(id.size(), kConnectionIdLength);
        EXPECT_EQ(loopOfConnectionId(id, loops), loop) << "loop " << loop << " of " << loops;
      }
    }
  }
}

// All the ids are made for the same loop, so a loop number written plainly at the front would give
// a single first byte. Of 256 possible values, 200 even draws hit about 139, which leaves the
// bound of 50 far from chance failures.
TEST(ConnectionIds, AreRandomAndDoNotAllBeginAlike) {
  std::set<std::string> ids;
  std::set<char> firstBytes;
  for (int i = 0; i < 200; ++i) {
    std::string id = makeConnectionId(3);
    ids.insert(id);
    firstBytes.insert(id[0]);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_GT(firstBytes.size(), 50u);
}

TEST(ConnectionIds, ThoseThisServerCannotHaveMadeHaveNoLoop) {
  std::string ofLoop9 = makeConnectionId(9);
  EXPECT_EQ(loopOfConnectionId(ofLoop9, 9), std::nullopt);  // loops 0 to 8 only
  EXPECT_EQ(loopOfConnectionId(ofLoop9, 10), 9u);
  // One byte less or more than the fixed length is enough to refuse an id, whatever loop its bytes
  // would give.
  EXPECT_EQ(loopOfConnectionId(ofLoop9.substr(1), 16), std::nullopt);
  EXPECT_EQ(loopOfConnectionId(ofLoop9 + "x", 16), std::nullopt);
  EXPECT_EQ(loopOfConnectionId("", 16), std::nullopt);
}

class RetryTokens : public ::testing::Test {
 protected:
  using Clock = QuicTokens::Clock;
  QuicTokens tokens{std::string(32, 'k')};
  const std::string address = std::string("\x7f\x00\x00\x01", 4) + "\x1f\x90";
  const std::string original = "client's-own-id";
  // A fixed instant passed to both calls, so that ages are exact and no test has to sleep.
  const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(RetryTokens, GiveBackTheOriginalIdForTheSameAddressWhileFresh) {
  std::string token = tokens.makeRetryToken(address, original, now);
  // Ten seconds is still fresh; the next test refuses eleven.
  for (int seconds : {0, 1, 5, 10}) {
    EXPECT_EQ(tokens.checkRetryToken(token, address, now + std::chrono::seconds(seconds)), original) << seconds;
  }
}

TEST_F(RetryTokens, AreRefused) {
  std::string token = tokens.makeRetryToken(address, original, now);
  std::string otherPort = address;
  // XOR with a nonzero mask is certain to change the byte, where a fixed new value might equal the
  // old one. Here the port goes from 8080 to 8081.
  otherPort.back() ^= 1;
  std::string flipped = token;
  flipped[12] ^= 0x20;
  std::string macFlipped = token;
  macFlipped.back() ^= 1;
  // Each row departs in one respect from a check that succeeds above, so a refusal can be put down
  // to it.
  struct Case {
    const char* what;
    std::string token, address;
    Clock::time_point at;
  } cases[] = {
      {"expired", token, address, now + std::chrono::seconds(11)},
      {"from the future", token, address, now - std::chrono::seconds(5)},
      {"another address", token, std::string("\x7f\x00\x00\x02", 4) + "\x1f\x90", now},
      {"another port", token, otherPort, now},
      {"an id byte changed", flipped, address, now},
      {"the MAC changed", macFlipped, address, now},
      {"cut short", token.substr(0, token.size() - 1), address, now},
      {"empty", "", address, now},
      {"another process's", QuicTokens(std::string(32, 'j')).makeRetryToken(address, original, now), address, now},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens.checkRetryToken(c.token, c.address, c.at), std::nullopt) << c.what;
}

TEST(StatelessResetTokens, AreStablePerIdAndKeyAndDifferBetweenThem) {
  QuicTokens a(std::string(32, 'a')), b(std::string(32, 'b'));
  EXPECT_EQ(a.resetTokenFor("id-one"), a.resetTokenFor("id-one"));
  EXPECT_NE(a.resetTokenFor("id-one"), a.resetTokenFor("id-two"));
  EXPECT_NE(a.resetTokenFor("id-one"), b.resetTokenFor("id-one"));
  // A random key by default: two processes' tokens differ.
  EXPECT_NE(QuicTokens().resetTokenFor("id-one"), QuicTokens().resetTokenFor("id-one"));
}

}  // namespace
}  // namespace ostrivo
