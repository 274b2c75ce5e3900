// Stored credentials: Argon2id hashes with a salt each, checked exactly;
// rows as sent accepted and marked for storing again.
#include <gtest/gtest.h>

#include <string>

#include "services/password_hash.hpp"

using namespace ostrivo;

// Hashes credentials and checks candidates against what is stored, which may be a hash or the
// plain text itself. checkCredential answers Wrong, Right, or RightRehash when the credential
// matches but the row is plain text or a hash of another cost.
TEST(PasswordHash, AHashChecksOnlyTheExactCredential) {
  std::string stored = hashCredential("Pw-Secret-9");
  ASSERT_TRUE(isCredentialHash(stored)) << stored;
  // With position 0, rfind can match at the start alone, so this tests the prefix.
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=8192,t=2,p=1$", 0), 0u) << stored;
  EXPECT_LT(stored.size(), 128u);
  EXPECT_NE(stored.find("Pw-Secret-9"), 0u);
  EXPECT_NE(hashCredential("Pw-Secret-9"), stored) << "each hash has its own salt";
  struct Case {
    std::string sent;
    CredentialCheck want;
  } cases[] = {
      {"Pw-Secret-9", CredentialCheck::Right},  {"PW-SECRET-9", CredentialCheck::Wrong},
      {"pw-secret-9", CredentialCheck::Wrong},  {"Pw-Secret-9 ", CredentialCheck::Wrong},
      {"Pw-S\xc3\xa9" "cret-9", CredentialCheck::Wrong}, {"", CredentialCheck::Wrong},
      {stored, CredentialCheck::Wrong},
  };
  // The last row sends the stored hash itself: a copied hash must not work as the password.
  for (const Case& c : cases) EXPECT_EQ(checkCredential(stored, c.sent), c.want) << c.sent;
}

TEST(PasswordHash, ARowAsSentIsComparedExactlyAndStoredAgain) {
  struct Case {
    std::string stored, sent;
    CredentialCheck want;
  } cases[] = {
      {"Pw-Secret-9", "Pw-Secret-9", CredentialCheck::RightRehash},
      {"Pw-Secret-9", "pw-secret-9", CredentialCheck::Wrong},
      {"Pw-Secret-9", "Pw-Secret-9 ", CredentialCheck::Wrong},
      {"Pw-Secret-9", "Pw-Secret-", CredentialCheck::Wrong},
      {"", "", CredentialCheck::RightRehash},
      {"abc", std::string("abc\0", 4), CredentialCheck::Wrong},
  };
  // The explicit length 4 keeps the NUL in the string; a comparison that stopped at the NUL would
  // take it for "abc".
  for (const Case& c : cases) EXPECT_EQ(checkCredential(c.stored, c.sent), c.want) << c.stored << " / " << c.sent;
}

TEST(PasswordHash, AHashOfAnotherCostIsRightButStoredAgain) {
  HashCost cheaper{4096, 1, 1};
  std::string old = hashCredential("x", cheaper);
  // Without a cost argument the default applies, which differs from 4096, 1, 1, so the match asks
  // for a new hash.
  EXPECT_EQ(checkCredential(old, "x"), CredentialCheck::RightRehash);
  EXPECT_EQ(checkCredential(old, "x", cheaper), CredentialCheck::Right);
  EXPECT_EQ(checkCredential(old, "y"), CredentialCheck::Wrong);
  // A damaged hash never matches.
  std::string damaged = old.substr(0, old.size() - 2);
  EXPECT_EQ(checkCredential(damaged, "x"), CredentialCheck::Wrong);
}
