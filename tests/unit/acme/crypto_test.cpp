// The signature form JWS wants, the account key's JWK and the tls-alpn-01
// challenge certificate.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "acme/crypto.hpp"
#include "base/strings.hpp"

using namespace ostrivo;
using namespace ostrivo::acme;

TEST(AcmeCrypto, Es256SignatureIsRawRAndSAndVerifies) {
  Key key = generateKey("ec256");
  ASSERT_TRUE(key);
  std::string data = "header.payload";
  std::string raw = signEs256(key.get(), data);
  // The fixed size also guards the two 32-byte reads below.
  ASSERT_EQ(raw.size(), 64u);
  // Back to DER, then OpenSSL's own verification.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The first half is r, the second s, both big-endian. set0 hands the two numbers to sig, so
  // ECDSA_SIG_free releases them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which is why it is freed with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derSize = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EXPECT_EQ(EVP_DigestVerify(ctx, der, derSize, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  // Compared with 1 because a failed verification may return 0 or a negative value.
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
  ASSERT_TRUE(base64UrlDecode(parsed["x"].get<std::string>(), x));
  // A P-256 coordinate keeps its leading zero bytes, so it fills 32 bytes whatever its value.
  EXPECT_EQ(x.size(), 32u);
  // A SHA-256 digest has 256 bits; at 6 bits a character, unpadded base64url needs 43.
  EXPECT_EQ(jwkThumbprint(key.get()).size(), 43u);
}

TEST(AcmeCrypto, AlpnChallengeCertificateNamesTheHostAndCarriesTheDigest) {
  auto pems = alpnChallengeCertificatePem("alpha.test", "token.thumb");
  ASSERT_TRUE(pems);
  auto chain = readCertificateChain(pems->first);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(certificateFacts(chain[0].get()).names, std::vector<std::string>{"alpha.test"});
  // The acmeIdentifier extension of RFC 8737; the 1 accepts the dotted form only.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int index = X509_get_ext_by_OBJ(chain[0].get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(index, 0);
  X509_EXTENSION* ext = X509_get_ext(chain[0].get(), index);
  EXPECT_TRUE(X509_EXTENSION_get_critical(ext));
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  // DER of an OCTET STRING: tag 0x04, length 0x20, then the 32 digest bytes, 34 in all.
  ASSERT_EQ(ASN1_STRING_length(value), 34);
  EXPECT_EQ(ASN1_STRING_get0_data(value)[0], 0x04);
  EXPECT_EQ(ASN1_STRING_get0_data(value)[1], 0x20);
}
