// The certificates of HTTP/3's handshakes. QUIC's TLS is GnuTLS's here (the
// system's OpenSSL has no QUIC interface), so each pair the HTTPS listener
// serves (getTlsCertificate: the same files, names and default pair) is
// handed to GnuTLS as well, made from the pair OpenSSL loaded. A pair that
// SIGHUP dropped or a renewal replaced is a new Certificate, and so gets
// new credentials.
#pragma once
#include <memory>
#include <string>

struct gnutls_certificate_credentials_st;

namespace ostrivo {

class QuicCredentials {
 public:
  explicit QuicCredentials(gnutls_certificate_credentials_st* credentials) : credentials_(credentials) {}
  ~QuicCredentials();
  QuicCredentials(const QuicCredentials&) = delete;
  QuicCredentials& operator=(const QuicCredentials&) = delete;
  gnutls_certificate_credentials_st* get() const { return credentials_; }

 private:
  gnutls_certificate_credentials_st* credentials_;
};

// The credentials for a requested server name (empty: none sent), or null
// when no pair serves it. Kept as long as the Certificate they were made
// from is the one the name gets.
std::shared_ptr<QuicCredentials> quicCredentialsFor(const std::string& serverName);

}  // namespace ostrivo
