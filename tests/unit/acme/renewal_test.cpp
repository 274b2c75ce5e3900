// Which names make which certificate, and when a pair is due.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "acme/renewal.hpp"

using namespace ostrivo;
using namespace ostrivo::acme;

TEST(AcmeGroups, NamesGroupByTheFileTheCertificateSelectionReads) {
  // The list is unsorted and repeats other.org; localhost, the IP address, the name with a port,
  // the one with a capital and "pub" must drop out.
  auto groups = groupNames({"www.example.com", "example.com", "shop.example.com", "other.org", "localhost", "127.0.0.1",
                            "example.com:8080", "Upper.com", "pub", "a.b.example.com", "other.org"});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].file, "b.example.com");
  // The parent b.example.com is not in the input: a.b.example.com loses its first label to give
  // the file name, and that name joins the group at its head.
  EXPECT_EQ(groups[0].names, (std::vector<std::string>{"b.example.com", "a.b.example.com"}));
  EXPECT_EQ(groups[1].file, "example.com");
  EXPECT_EQ(groups[1].names, (std::vector<std::string>{"example.com", "shop.example.com", "www.example.com"}));
  EXPECT_EQ(groups[2].file, "other.org");
  EXPECT_EQ(groups[2].names, (std::vector<std::string>{"other.org"}));
}

TEST(AcmeGroups, OnlyDnsNamesAreCertified) {
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true}, {"a-b.example.com", true}, {"localhost", false},    {"10.0.0.1", false},
      {"host:8080", false},  {"Example.com", false},    {".example.com", false}, {"a..b", false},
      {"../etc", false},     {"*.example.com", false},  {"example.com.", false}, {"", false},
  };
  // The name is streamed so that a failure tells which row it was.
  for (auto [name, certifiable] : cases) EXPECT_EQ(isCertifiableDnsName(name), certifiable) << name;
}

TEST(AcmeRenewal, APairIsKeptWhileMoreThanAThirdOfItsLifetimeIsLeft) {
  PairStatus pair;
  pair.loads = pair.covers = true;
  pair.facts.notBefore = 0;
  pair.facts.notAfter = 90;
  // The lifetime is 90, a third of it 30. At 59 there are 31 left and the pair is kept; at 60
  // exactly 30 are left and it is due.
  EXPECT_TRUE(pairIsGoodUntilRenewal(pair, 59));
  EXPECT_FALSE(pairIsGoodUntilRenewal(pair, 60));
  EXPECT_FALSE(pairIsGoodUntilRenewal(pair, 100));
  pair.covers = false;
  EXPECT_FALSE(pairIsGoodUntilRenewal(pair, 10));
}
