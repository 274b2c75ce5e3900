#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "net/acme_challenges.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

namespace {

std::mutex tlsMapLock;
// The pairs found under a name of their own, by that (shortened, lower-case)
// name; only names whose files exist get an entry.
std::map<std::string, std::shared_ptr<Certificate>> tlsMap;
// The default pair, loaded once and shared by every other name: a flood of
// made-up names costs no memory.
std::shared_ptr<Certificate> defaultPair;
std::string primaryDomain = "localhost";
// The names answered with the default pair, said at most once a minute.
LineEveryInterval defaultPairLine;

std::string openSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buffer[256] = "unknown error";
  if (code) ERR_error_string_n(code, buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

// Opens `name` relative to the directory `dirFd` (AT_FDCWD: the working
// directory) for reading, with the error text a user can act on.
std::variant<BIO*, std::string> openFile(int dirFd, const std::string& name, const std::string& shownAs) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (!file) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return "open " + shownAs + ": " + std::strerror(err);
  }
  return BIO_new_fp(file, BIO_CLOSE);
}

LoadResult loadPair(int dirFd, const std::string& certFile, const std::string& keyFile, const std::string& shownDir) {
  auto cert = std::make_shared<Certificate>();
  auto certBio = openFile(dirFd, certFile, shownDir + certFile);
  if (auto* error = std::get_if<std::string>(&certBio)) return *error;
  BIO* bio = std::get<BIO*>(certBio);
  cert->leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (cert->leaf) {
    cert->chain = sk_X509_new_null();
    while (X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(cert->chain, next);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!cert->leaf) return "tls: failed to find any PEM data in certificate input " + shownDir + certFile;

  auto keyBio = openFile(dirFd, keyFile, shownDir + keyFile);
  if (auto* error = std::get_if<std::string>(&keyBio)) return *error;
  bio = std::get<BIO*>(keyBio);
  cert->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert->key) return openSslError(("tls: failed to read private key " + shownDir + keyFile).c_str());
  if (X509_check_private_key(cert->leaf, cert->key) != 1) {
    ERR_clear_error();
    return std::string("tls: private key does not match public key");
  }
  return cert;
}

// The pair <name>.crt and <name>.key directly inside "cert/": the files are
// opened relative to the directory itself, and `name` is a host name (no
// "/", never "." or ".."), so nothing outside it is ever named.
LoadResult loadPairInCertDirectory(const std::string& name) {
  UniqueFd dir(::open("cert", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::string("open cert: ") + std::strerror(errno);
  return loadPair(dir.get(), name + ".crt", name + ".key", "cert/");
}

}  // namespace

LoadResult loadCertificatePair(const std::string& certFile, const std::string& keyFile) {
  return loadPair(AT_FDCWD, certFile, keyFile, "");
}

Certificate::~Certificate() {
  // A handshake that switched to one of them holds it until it ends.
  for (SSL_CTX* ctx : contexts_) SSL_CTX_free(ctx);
  if (leaf) X509_free(leaf);
  if (chain) sk_X509_pop_free(chain, X509_free);
  if (key) EVP_PKEY_free(key);
}

void dropTlsCertificates() {
  std::lock_guard lock(tlsMapLock);
  tlsMap.clear();
  defaultPair.reset();
}

void installTlsCertificate(const std::string& fileName, std::shared_ptr<Certificate> cert) {
  std::lock_guard lock(tlsMapLock);
  // Other names may hold the default pair in its place (cached before the
  // pair existed) or the old pair (a longer name): they look again.
  tlsMap.clear();
  if (fileName == primaryDomain) defaultPair = cert;
  tlsMap[fileName] = std::move(cert);
}

void setPrimaryDomain(std::string domain) { primaryDomain = std::move(domain); }

std::string shortenServerName(const std::string& name) {
  std::size_t first = name.find('.');
  std::size_t last = name.rfind('.');
  if (first != std::string::npos && first != last) return name.substr(first + 1);
  return name;
}

std::shared_ptr<Certificate> getTlsCertificate(const std::string& serverName) {
  // Only a host name selects a pair of its own; anything else (no name, a
  // path, an address, bytes no name has) gets the default pair.
  std::string name = isHostName(serverName) ? shortenServerName(lower(serverName)) : std::string();
  std::lock_guard lock(tlsMapLock);
  if (!name.empty()) {
    // x.y.z is looked up as y.z, in the cache too: a pair is read once,
    // not on every handshake of each of its subdomains.
    if (auto it = tlsMap.find(name); it != tlsMap.end()) return it->second;
    auto loaded = loadPairInCertDirectory(name);
    if (auto* cert = std::get_if<std::shared_ptr<Certificate>>(&loaded)) {
      tlsMap[name] = *cert;
      logf("Use Certificate in directory %s", (name + ".key").c_str());
      return *cert;
    }
  }
  if (!defaultPair) {
    auto loaded = loadPair(AT_FDCWD, "cert/" + primaryDomain + ".crt", "cert/" + primaryDomain + ".key", "");
    if (auto* error = std::get_if<std::string>(&loaded)) {
      if (!name.empty()) logf("Load error: %s and %s", (name + ".crt").c_str(), (name + ".key").c_str());
      logf("2----%s", error->c_str());  // log text kept as it is
      logLine("no certificate");
      return nullptr;
    }
    defaultPair = std::get<std::shared_ptr<Certificate>>(loaded);
  }
  // One line a minute, whatever the number of names: the name is shown
  // only when it is a host name (nothing a client made up reaches the log).
  if (name.empty() && !serverName.empty())
    defaultPairLine.say("Use default Certificate for a server name that is no host name");
  else
    defaultPairLine.say("Use default Certificate for " + name + (name.empty() ? "" : " (no cert/" + name + ".crt and .key)"));
  return defaultPair;
}

namespace {

// Set on a connection whose client offers "acme-tls/1" and nothing else.
int acmeValidationIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool offersOnlyAcmeTls(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &data, &size) || size < 2)
    return false;
  // A two-byte list length, then one length-prefixed protocol name.
  std::size_t listSize = (std::size_t(data[0]) << 8) | data[1];
  if (listSize != size - 2 || listSize < 1 || data[2] != listSize - 1) return false;
  return std::string_view(reinterpret_cast<const char*>(data + 3), listSize - 1) == kAcmeTlsAlpn;
}

int readClientHello(SSL* ssl, int*, void*) {
  SSL_set_ex_data(ssl, acmeValidationIndex(), offersOnlyAcmeTls(ssl) ? ssl : nullptr);
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool isAcmeValidation(SSL* ssl) { return SSL_get_ex_data(ssl, acmeValidationIndex()) != nullptr; }

int chooseCertificate(SSL* ssl, void*) {
  const char* requested = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A validation gets the challenge's certificate or nothing, never a site's.
  const bool validation = isAcmeValidation(ssl);
  auto cert =
      validation ? alpnChallengeCertificate(requested ? requested : "") : getTlsCertificate(requested ? requested : "");
  if (!cert) return 0;  // not found any tls certificate: the handshake fails
  // A site's certificate serves many handshakes: they switch to a context
  // that holds it. A challenge's serves one or two.
  if (SSL_CTX* holding = validation ? nullptr : cert->contextLike(SSL_get_SSL_CTX(ssl)))
    return SSL_set_SSL_CTX(ssl, holding) == holding ? 1 : 0;
  return SSL_use_cert_and_key(ssl, cert->leaf, cert->key, cert->chain, 1) == 1 ? 1 : 0;
}

// The application protocols offered, in our order of preference.
const unsigned char kHttp1Only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const unsigned char kHttp2First[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// `arg` is true (non-null) when HTTP/2 is offered.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  static const unsigned char acmeTls[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
  const bool validation = isAcmeValidation(ssl);
  const unsigned char* offered = arg ? kHttp2First : kHttp1Only;
  unsigned int offeredSize = arg ? sizeof kHttp2First : sizeof kHttp1Only;
  const unsigned char* ours = validation ? acmeTls : offered;
  unsigned int oursSize = validation ? sizeof acmeTls : offeredSize;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, oursSize, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

bool negotiatedHttp2(SSL* ssl) {
  const unsigned char* selected = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl, &selected, &size);
  return selected && std::string_view(reinterpret_cast<const char*>(selected), size) == "h2";
}

bool isAcmeValidationHandshake(SSL* ssl) {
  const unsigned char* selected = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl, &selected, &size);
  return selected && std::string_view(reinterpret_cast<const char*>(selected), size) == kAcmeTlsAlpn;
}

namespace {

// What a listener's contexts are made with, kept on each of them.
struct ContextSettings {
  int minVersion = TLS1_2_VERSION;
  bool offerHttp2 = false;
  bool operator==(const ContextSettings&) const = default;
};

void freeSettings(void*, void* settings, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ContextSettings*>(settings);
}

int settingsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSettings);
  return index;
}

const ContextSettings* settingsOf(SSL_CTX* ctx) {
  return static_cast<const ContextSettings*>(SSL_CTX_get_ex_data(ctx, settingsIndex()));
}

// A server context without a certificate (null on failure); the caller owns it.
SSL_CTX* newTlsContext(const ContextSettings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  auto* kept = new ContextSettings(settings);
  if (SSL_CTX_set_ex_data(ctx, settingsIndex(), kept) != 1) {
    delete kept;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  const int version = settings.minVersion;
  if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);  // old versions need SHA-1 signatures
  SSL_CTX_set_min_proto_version(ctx, version);
  // CBC suites of TLS 1.2 (Lucky13 and kin) only for those who asked for the
  // old versions; TLS 1.3 has its own list and is left alone.
  if (version >= TLS1_2_VERSION)
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_max_proto_version(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx, 0);
  // No resumption by session id either (as without tickets): the cache
  // would hold every session for minutes and walk all of them every 255
  // handshakes under a lock the networking threads share.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_client_hello_cb(ctx, readClientHello, nullptr);
  SSL_CTX_set_cert_cb(ctx, chooseCertificate, nullptr);
  // Each certificate goes out with the chain read from its own file; left
  // to itself, OpenSSL would also try to build a chain from its store on
  // every handshake, verifying signatures to find nothing more to send.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  static int offered = 1;
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, settings.offerHttp2 ? &offered : nullptr);
  return ctx;
}

}  // namespace

SSL_CTX* Certificate::contextLike(SSL_CTX* listener) {
  const ContextSettings* settings = settingsOf(listener);
  if (!settings) return nullptr;
  std::lock_guard lock(contextsLock_);
  for (SSL_CTX* ctx : contexts_)
    if (*settingsOf(ctx) == *settings) return ctx;
  SSL_CTX* ctx = newTlsContext(*settings);
  if (!ctx) return nullptr;
  // Checked here once: the key against the certificate, and both against
  // the security level.
  if (SSL_CTX_use_cert_and_key(ctx, leaf, key, chain, 1) != 1) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  contexts_.push_back(ctx);
  return ctx;
}

std::unique_ptr<ssl::context> makeTlsContext(const std::string& minVersion, bool offerHttp2) {
  ContextSettings settings;
  settings.offerHttp2 = offerHttp2;
  if (minVersion == "1.0") settings.minVersion = TLS1_VERSION;
  if (minVersion == "1.1") settings.minVersion = TLS1_1_VERSION;
  if (minVersion == "1.3") settings.minVersion = TLS1_3_VERSION;
  SSL_CTX* ctx = newTlsContext(settings);
  if (!ctx) throw std::runtime_error(openSslError("tls: cannot make a server context"));
  return std::make_unique<ssl::context>(ctx);
}

}  // namespace ostrivo
