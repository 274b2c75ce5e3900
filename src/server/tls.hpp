// HTTPS: the TLS settings of the listener and the certificate chosen per
// requested host name from the pairs under "cert/".
#pragma once
#include "prelude.hpp"

#include <memory>
#include <string>
#include <variant>

#include <openssl/ssl.h>

namespace ostrivo {

struct Certificate {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the first
  EVP_PKEY* key = nullptr;
  Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate();
};

// The error text on failure.
using LoadResult = std::variant<std::shared_ptr<Certificate>, std::string>;
LoadResult loadCertificatePair(const std::string& certFile, const std::string& keyFile);

// The primary domain names the default pair "cert/<domain>.crt/.key".
void setPrimaryDomain(std::string domain);

// The certificate for a requested server name (empty when the client sent
// none), or null: "not found any tls certificate".
std::shared_ptr<Certificate> getTlsCertificate(const std::string& serverName);

// Empties the certificate cache: the next handshake for each name reads its
// files again. Handshakes that are done keep the certificate they got.
void dropTlsCertificates();

// "x.y.z" -> "y.z"; names with fewer than two dots stay as they are.
std::string shortenServerName(const std::string& name);

// minVersion: "1.0", "1.1", "1.2" or "1.3".
std::unique_ptr<ssl::context> makeTlsContext(const std::string& minVersion);

}  // namespace ostrivo
