/*
 * Turns the certificate pairs the TLS code serves into GnuTLS credentials and caches the result. A
 * lookup takes the current Certificate for the name, returns the cached credentials if they came
 * from that same object, and otherwise writes the pair out as PEM and has GnuTLS read it. The
 * cache is shared by all callers under one mutex and holds its Certificates weakly, so it does not
 * keep a dropped pair alive.
 */
#include "net/quic_certificates.hpp"

#include <gnutls/gnutls.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <map>
#include <mutex>

#include "base/log.hpp"
#include "net/tls.hpp"

namespace ostrivo {

QuicCredentials::~QuicCredentials() { gnutls_certificate_free_credentials(credentials_); }

namespace {

// The pair in PEM, as GnuTLS reads it: the leaf, then the chain; the key.
bool pemOf(const Certificate& cert, std::string& chain, std::string& key) {
  BIO* out = BIO_new(BIO_s_mem());
  bool ok = out && PEM_write_bio_X509(out, cert.leaf) == 1;
  for (int i = 0; ok && cert.chain && i < sk_X509_num(cert.chain); ++i)
    ok = PEM_write_bio_X509(out, sk_X509_value(cert.chain, i)) == 1;
  char* data = nullptr;
  if (ok) {
    // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
    long size = BIO_get_mem_data(out, &data);
    chain.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(out);
  // After a failed chain no second BIO is made, and the null turns `ok` false on the next line.
  out = ok ? BIO_new(BIO_s_mem()) : nullptr;
  ok = out && PEM_write_bio_PrivateKey(out, cert.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) {
    long size = BIO_get_mem_data(out, &data);
    key.assign(data, static_cast<std::size_t>(size));
  }
  if (out) BIO_free(out);
  return ok;
}

std::shared_ptr<QuicCredentials> credentialsOf(const Certificate& cert) {
  std::string chain, key;
  if (!pemOf(cert, chain, key)) return nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return nullptr;
  // Owned from here on, so the error return below frees the credentials too.
  auto made = std::make_shared<QuicCredentials>(credentials);
  gnutls_datum_t chainData{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
  gnutls_datum_t keyData{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  int rv = gnutls_certificate_set_x509_key_mem2(credentials, &chainData, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
  // The key's copy in memory goes as soon as GnuTLS has its own.
  OPENSSL_cleanse(key.data(), key.size());
  if (rv < 0) {
    logf("http3: the certificate cannot be used for QUIC: %s", gnutls_strerror(rv));
    return nullptr;
  }
  return made;
}

struct Made {
  std::weak_ptr<Certificate> from;
  std::shared_ptr<QuicCredentials> credentials;
};

}  // namespace

std::shared_ptr<QuicCredentials> quicCredentialsFor(const std::string& serverName) {
  std::shared_ptr<Certificate> cert = getTlsCertificate(serverName);
  if (!cert) return nullptr;
  static std::mutex lock;
  static std::map<const Certificate*, Made> made;
  std::lock_guard guard(lock);
  auto it = made.find(cert.get());
  // A matching address is not enough: the weak pointer must still lead to this very Certificate.
  if (it != made.end() && it->second.from.lock() == cert) return it->second.credentials;
  // Pairs no name gets any more go (their credentials stay with the
  // handshakes that hold them).
  std::erase_if(made, [](const auto& entry) { return entry.second.from.expired(); });
  // Made under the lock, so simultaneous handshakes convert a pair once. A failure is not cached;
  // the next call tries again.
  auto credentials = credentialsOf(*cert);
  if (credentials) made[cert.get()] = Made{cert, credentials};
  return credentials;
}

}  // namespace ostrivo
