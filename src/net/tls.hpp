// HTTPS: the TLS settings of the listener and the certificate chosen per
// requested host name from the pairs under "cert/".
#pragma once
#include "prelude.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

  // A context like the listener's that holds this certificate, made on
  // first use: a handshake switches to it instead of installing the pair
  // (and checking the key against it) anew each time.
  SSL_CTX* contextLike(SSL_CTX* listener);

 private:
  std::mutex contextsLock_;
  std::vector<SSL_CTX*> contexts_;  // one per listener settings, each owned
};

// The error text on failure.
using LoadResult = std::variant<std::shared_ptr<Certificate>, std::string>;
LoadResult loadCertificatePair(const std::string& certFile, const std::string& keyFile);

// The primary domain names the default pair "cert/<domain>.crt/.key".
void setPrimaryDomain(std::string domain);

// The certificate for a requested server name (empty when the client sent
// none), or null: "not found any tls certificate". A host name (see
// isHostName), in lower case and shortened, names the pair
// "cert/<name>.crt" and ".key", opened inside "cert/"; every other name,
// and a host name without a pair, gets the default pair, which they all
// share. Only pairs found are cached.
std::shared_ptr<Certificate> getTlsCertificate(const std::string& serverName);

// Empties the certificate cache: the next handshake for each name reads its
// files again. Handshakes that are done keep the certificate they got.
void dropTlsCertificates();

// Puts a pair just written to "cert/<fileName>.crt/.key" (a renewal) into
// the cache at once, in place of what any name was answered with: the next
// handshake serves it, open connections stay as they are.
void installTlsCertificate(const std::string& fileName, std::shared_ptr<Certificate> cert);

// The protocol a client asks for when it validates a TLS-ALPN-01 challenge.
inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";
// Whether the handshake was an ACME validation ("acme-tls/1" negotiated):
// no request is served on such a connection.
bool isAcmeValidationHandshake(SSL* ssl);

// "x.y.z" -> "y.z"; names with fewer than two dots stay as they are.
std::string shortenServerName(const std::string& name);

// Whether the client chose HTTP/2 ("h2") in the handshake.
bool negotiatedHttp2(SSL* ssl);

// minVersion: "1.0", "1.1", "1.2" or "1.3". The application protocols
// offered are "http/1.1" alone, or "h2" then "http/1.1" with offerHttp2.
std::unique_ptr<ssl::context> makeTlsContext(const std::string& minVersion, bool offerHttp2 = false);

}  // namespace ostrivo
