// The cryptography of ACME on OpenSSL: keys, the account's JSON Web Key and
// its thumbprint, ES256 signatures, the certificate request, the TLS-ALPN-01
// challenge certificate, and what a certificate says about itself.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo::acme {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// "ec256" (P-256) or "rsa2048"; null on failure.
Key generateKey(const std::string& type);
std::string privateKeyPem(EVP_PKEY* key);
Key readPrivateKeyPem(const std::string& pem);

// The JSON Web Key of a P-256 key, members in lexicographic order (the
// form its thumbprint hashes).
std::string jwkJson(EVP_PKEY* key);
// base64url(SHA-256(JWK)): the account's part of every key authorization.
std::string jwkThumbprint(EVP_PKEY* key);
// The ES256 signature of data: r and s as 32 bytes each (not DER); empty
// on failure.
std::string signEs256(EVP_PKEY* key, std::string_view data);

// A certificate request (DER) for names, the first as subject, all as
// subject alternative names; empty on failure.
std::string certificateRequestDer(EVP_PKEY* key, const std::vector<std::string>& names);

// The self-signed certificate and its key (PEM) that answer a TLS-ALPN-01
// challenge for name: the name as its only alternative name and the
// critical acmeIdentifier extension holding SHA-256(keyAuthorization).
std::optional<std::pair<std::string, std::string>> alpnChallengeCertificatePem(const std::string& name,
                                                                               const std::string& keyAuthorization);

struct CertificateFacts {
  std::vector<std::string> names;  // DNS subject alternative names
  std::string issuer;              // one line
  std::time_t notBefore = 0, notAfter = 0;
};
CertificateFacts certificateFacts(X509* certificate);

// Why the leaf, with the intermediates of its chain, does not verify as a
// server certificate against the system's trust store and caFile's (when
// given): self-signed, expired, from an unknown CA; empty when it verifies.
std::string chainUntrusted(X509* leaf, STACK_OF(X509) * chain, const std::string& caFile);

// The certificates of a PEM chain, in order; empty when there is none or
// one does not parse.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
std::vector<std::unique_ptr<X509, X509Free>> readCertificateChain(const std::string& pem);

}  // namespace ostrivo::acme
