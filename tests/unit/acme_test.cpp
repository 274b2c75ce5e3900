// The ACME client's parts that need no CA: which names make which
// certificate, when a pair is due, the signature form JWS wants, the
// challenge certificate, the settings' checks and the time limit of an
// exchange with a CA that never answers.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "prelude.hpp"

#include "acme/client.hpp"
#include "acme/crypto.hpp"
#include "acme/https_client.hpp"
#include "acme/renewal.hpp"
#include "acme/settings.hpp"
#include "base/http_date.hpp"
#include "base/settings.hpp"
#include "base/strings.hpp"
#include "net/acme_challenges.hpp"

using namespace ostrivo;
using namespace ostrivo::acme;

TEST(AcmeGroups, NamesGroupByTheFileTheCertificateSelectionReads) {
  auto groups = groupNames({"www.example.com", "example.com", "shop.example.com", "other.org", "localhost", "127.0.0.1",
                            "example.com:8080", "Upper.com", "pub", "a.b.example.com", "other.org"});
  // Of eleven entries five are no certifiable names and one is a duplicate. The five left, plus
  // the added parent b.example.com, make groups of two, three and one.
  ASSERT_EQ(groups.size(), 3u);
  // Groups are expected in the order of their file names, not in that of the input.
  EXPECT_EQ(groups[0].file, "b.example.com");
  // The file's own name leads, although a.b.example.com would sort before it.
  EXPECT_EQ(groups[0].names, (std::vector<std::string>{"b.example.com", "a.b.example.com"}));
  EXPECT_EQ(groups[1].file, "example.com");
  EXPECT_EQ(groups[1].names, (std::vector<std::string>{"example.com", "shop.example.com", "www.example.com"}));
  EXPECT_EQ(groups[2].file, "other.org");
  EXPECT_EQ(groups[2].names, (std::vector<std::string>{"other.org"}));
}

TEST(AcmeGroups, OnlyDnsNamesAreCertified) {
  // The refused rows cover a single label, an IP address, a port, a capital, empty labels at the
  // start, middle and end, a path, a wildcard and the empty string.
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true}, {"a-b.example.com", true}, {"localhost", false},    {"10.0.0.1", false},
      {"host:8080", false},  {"Example.com", false},    {".example.com", false}, {"a..b", false},
      {"../etc", false},     {"*.example.com", false},  {"example.com.", false}, {"", false},
  };
  for (auto [name, certifiable] : cases) EXPECT_EQ(isCertifiableDnsName(name), certifiable) << name;
}

TEST(AcmeRenewal, APairIsKeptWhileMoreThanAThirdOfItsLifetimeIsLeft) {
  PairStatus pair;
  // Both flags are set so that only the time decides the next three checks.
  pair.loads = pair.covers = true;
  pair.facts.notBefore = 0;
  pair.facts.notAfter = 90;
  // With a lifetime of 90 the limit is 30 left: 59 leaves 31, 60 leaves exactly 30 and already
  // counts as due, and 100 is past the end.
  EXPECT_TRUE(pairIsGoodUntilRenewal(pair, 59));
  EXPECT_FALSE(pairIsGoodUntilRenewal(pair, 60));
  EXPECT_FALSE(pairIsGoodUntilRenewal(pair, 100));
  // At 10 there are 80 left, so the missing coverage alone must make the pair due.
  pair.covers = false;
  EXPECT_FALSE(pairIsGoodUntilRenewal(pair, 10));
}

TEST(AcmeCrypto, Es256SignatureIsRawRAndSAndVerifies) {
  Key key = generateKey("ec256");
  // An ASSERT, since the steps below have no use for an empty key.
  ASSERT_TRUE(key);
  std::string data = "header.payload";
  std::string raw = signEs256(key.get(), data);
  // JWS wants r and s at fixed width, whereas the length of a DER signature varies with the
  // values.
  ASSERT_EQ(raw.size(), 64u);
  // Back to DER, then OpenSSL's own verification.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Bytes 0 to 31 are r and 32 to 63 are s. Their ownership passes to sig, so they are not freed
  // one by one.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Allocates der and returns its length, which the verification needs because the encoding has no
  // fixed size.
  int derSize = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EXPECT_EQ(EVP_DigestVerify(ctx, der, derSize, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  // The same signature over other data must fail; any result but 1 counts as failure.
  EXPECT_NE(EVP_DigestVerify(ctx, der, derSize, reinterpret_cast<const unsigned char*>("other"), 5), 1);
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
}

TEST(AcmeCrypto, JwkHasSortedMembersAndFixedSizeCoordinates) {
  Key key = generateKey("ec256");
  std::string jwk = jwkJson(key.get());
  auto parsed = nlohmann::json::parse(jwk);
  EXPECT_EQ(parsed.dump(), jwk);  // nlohmann sorts keys: the text is already canonical
  std::string x;
  // The coordinate is decoded first, because the size that matters is that of the bytes, not of
  // the text.
  ASSERT_TRUE(base64UrlDecode(parsed["x"].get<std::string>(), x));
  EXPECT_EQ(x.size(), 32u);
  // 32 digest bytes make 43 base64url characters without padding: 42 would carry only 252 of the
  // 256 bits.
  EXPECT_EQ(jwkThumbprint(key.get()).size(), 43u);
}

TEST(AcmeCrypto, AlpnChallengeCertificateNamesTheHostAndCarriesTheDigest) {
  auto pems = alpnChallengeCertificatePem("alpha.test", "token.thumb");
  ASSERT_TRUE(pems);
  auto chain = readCertificateChain(pems->first);
  // Stops the test here if the chain is empty, before chain[0] is used.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(certificateFacts(chain[0].get()).names, std::vector<std::string>{"alpha.test"});
  // Looked up by its dotted number, so the test does not depend on OpenSSL knowing a name for it.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int index = X509_get_ext_by_OBJ(chain[0].get(), oid, -1);
  // Freed before the ASSERT, which would leave the test early; the index stays valid without it.
  ASN1_OBJECT_free(oid);
  ASSERT_GE(index, 0);
  X509_EXTENSION* ext = X509_get_ext(chain[0].get(), index);
  // RFC 8737 requires this extension to be critical.
  EXPECT_TRUE(X509_EXTENSION_get_critical(ext));
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  // Two bytes of DER header and 32 of digest; the length is checked before the header bytes are
  // read.
  ASSERT_EQ(ASN1_STRING_length(value), 34);
  EXPECT_EQ(ASN1_STRING_get0_data(value)[0], 0x04);
  EXPECT_EQ(ASN1_STRING_get0_data(value)[1], 0x20);
}

TEST(AcmeChallenges, TokensAndNamesThatCouldLeaveTheirDirectoryAreRefused) {
  EXPECT_TRUE(isChallengeToken("abc-DEF_123"));
  // "a.b" and "a%2fb" contain no separator as they stand, yet dots and percent signs are refused
  // as well: a token is limited to the base64url alphabet.
  for (const char* token : {"", "../x", "a/b", "a.b", "a%2fb"}) EXPECT_FALSE(isChallengeToken(token)) << token;
  // Storing and looking up must each refuse such a name by themselves.
  EXPECT_FALSE(putHttpChallenge("../escape", "x"));
  EXPECT_FALSE(httpChallengeAnswer("../../conf.yaml"));
}

TEST(AcmeSettings, UnusableValuesKeepTheDefaults) {
  auto settings = AcmeSettings::from(SettingsFile::parse(
      "acme: true\nacme_challenge: dns-01\nacme_key_type: rsa2048\nacme_directory: http://plain/dir\n"
      "acme_names: [a.example.com, b.example.com]\n"));
  EXPECT_TRUE(settings.enabled);
  // An unsupported challenge type does not switch the client off; it stays enabled with the
  // default.
  EXPECT_EQ(settings.challenge, "auto");
  EXPECT_EQ(settings.keyType, "rsa2048");
  // Compared with a default-constructed object, so the test holds when the default URL changes.
  EXPECT_EQ(settings.directory, AcmeSettings().directory);
  EXPECT_EQ(settings.names, (std::vector<std::string>{"a.example.com", "b.example.com"}));
}

TEST(AcmeClientParts, RetryAfterReadsSeconds) {
  EXPECT_EQ(retryAfterSeconds("120").count(), 120);
  EXPECT_EQ(retryAfterSeconds(" 5 ").count(), 5);
  EXPECT_EQ(retryAfterSeconds("Wed, 21 Oct 2015 07:28:00 GMT").count(), 0);  // past
  auto inAnHour = retryAfterSeconds(httpDate(std::time(nullptr) + 3600)).count();
  // The date has whole seconds and the clock moves on between writing and reading it, so a few
  // seconds may be missing but none can be added.
  EXPECT_GE(inAnHour, 3590);
  EXPECT_LE(inAnHour, 3600);
  // Unreadable text gives the same 0 as an empty value, so a caller cannot tell the two apart.
  EXPECT_EQ(retryAfterSeconds("soon").count(), 0);
  EXPECT_EQ(retryAfterSeconds("").count(), 0);
}

TEST(AcmeHttps, ACaThatAcceptsAndNeverAnswersCostsTheTimeLimitAndNoMore) {
  // A listener whose connections are accepted by the kernel and then left
  // alone: the TLS handshake never gets an answer.
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which the URL then takes from local_endpoint. io is
  // never run, so nothing in the test accepts or answers.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/dir";
  HttpsOptions options;
  options.timeLimit = std::chrono::milliseconds(300);
  // The steady clock is not moved by changes to the system time.
  auto started = std::chrono::steady_clock::now();
  HttpsReply reply = httpsExchange("GET", url, "", "", options);
  auto took = std::chrono::steady_clock::now() - started;
  // Status 0 means that no HTTP reply came; the reason is in error.
  EXPECT_EQ(reply.status, 0u);
  EXPECT_NE(reply.error.find("time limit"), std::string::npos) << reply.error;
  // A bound on the behaviour, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(AcmeHttps, OnlyHttpsUrlsAreFetched) {
  HttpsReply reply = httpsExchange("GET", "http://127.0.0.1:1/dir", "", "", HttpsOptions());
  EXPECT_EQ(reply.status, 0u);
  // The text is checked too, because a refused connection would also be a failure; this one must
  // come from the scheme.
  EXPECT_NE(reply.error.find("not an https URL"), std::string::npos);
}
