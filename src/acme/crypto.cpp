/*
 * Wraps OpenSSL for the ACME exchange: keys and their PEM form, the account key's JWK and
 * thumbprint, JWS signatures, certificate requests, the tls-alpn-01 certificate, and the reading
 * and verifying of issued chains. Keys from generateKey or readPrivateKeyPem feed the signing
 * functions, and jwkThumbprint hashes exactly what jwkJson writes. Failure shows as an empty
 * string, a null key or nullopt, except in chainUntrusted, where the empty string means success.
 * Functions clear OpenSSL's per-thread error queue where they may have filled it, so that stale
 * entries do not confuse later TLS calls.
 */
#include "acme/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "base/strings.hpp"

namespace ostrivo::acme {

namespace {

// The result is the 32 raw bytes, not hex.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// Takes over the BIO and frees it. The data pointer leads into the BIO's own memory, so the copy
// must be made first.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, size > 0 ? static_cast<std::size_t>(size) : 0);
  BIO_free(bio);
  return text;
}

// Padded to the full 32 bytes as a P-256 JWK requires: a 31-byte value gets one zero byte in
// front. A key without this parameter, such as RSA, gives an empty string.
std::string coordinate(EVP_PKEY* key, const char* which) {
  BIGNUM* value = nullptr;
  if (!EVP_PKEY_get_bn_param(key, which, &value)) return {};
  unsigned char bytes[32];
  int ok = BN_bn2binpad(value, bytes, sizeof bytes);
  BN_free(value);
  return ok == 32 ? base64UrlEncode(std::string_view(reinterpret_cast<char*>(bytes), 32)) : std::string();
}

// ASN.1 times are read as UTC, hence timegm and not mktime, which would apply the local zone.
// Missing or unreadable times give 0.
std::time_t asTime(const ASN1_TIME* when) {
  std::tm tm{};
  if (!when || !ASN1_TIME_to_tm(when, &tm)) return 0;
  return timegm(&tm);
}

// Adds an extension given in OpenSSL's configuration syntax.
bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer here, so it is passed as both issuer and subject.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// For a.example and b.example this gives "DNS:a.example,DNS:b.example", the form OpenSSL's
// subjectAltName parser takes.
std::string dnsList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "DNS:" : ",DNS:") + name;
  return list;
}

}  // namespace

// Only "rsa2048" selects RSA; every other string gives a P-256 key. If generation fails, the Key
// is null.
Key generateKey(const std::string& type) {
  EVP_PKEY* key = type == "rsa2048" ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  ERR_clear_error();
  return Key(key);
}

std::string privateKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    BIO_free(bio);
    return {};
  }
  // bioText frees the BIO on this path; only the failing branch above has to do it itself.
  return bioText(bio);
}

Key readPrivateKeyPem(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it. Text that holds no readable key
  // ends in a null Key.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return Key(key);
}

// Member order and the lack of spaces matter: the thumbprint is a hash of this very text, and the
// CA computes it over the members in alphabetical order without whitespace.
std::string jwkJson(EVP_PKEY* key) {
  return R"({"crv":"P-256","kty":"EC","x":")" + coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X) + R"(","y":")" +
         coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y) + R"("})";
}

std::string jwkThumbprint(EVP_PKEY* key) { return base64UrlEncode(sha256(jwkJson(key))); }

std::string signEs256(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A P-256 signature in DER takes at most 72 bytes: 2 for the sequence header and twice 2 + 33
  // for r and s. size goes in as the room available and comes back as the length used.
  std::string der(80, '\0');
  std::size_t size = der.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &size,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return {};
  }
  // JWS wants r and s side by side, each padded to 32 bytes.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i moves the pointer it is given past what it read, so it gets p.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
  if (!sig) return {};
  unsigned char raw[64];
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32;
  // r and s still belong to sig, so it is freed only after both are copied into raw.
  ECDSA_SIG_free(sig);
  return ok ? std::string(reinterpret_cast<char*>(raw), 64) : std::string();
}

// The first name also becomes the subject's CN, while the SAN extension lists all of them. No
// names, or a failing step in the extension or signature, gives an empty string.
std::string certificateRequestDer(EVP_PKEY* key, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  X509_REQ* req = X509_REQ_new();
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_REQ_set_subject_name(req, subject);
  X509_NAME_free(subject);
  // 0 stands for version 1, the only one PKCS#10 defines.
  X509_REQ_set_version(req, 0);
  X509_REQ_set_pubkey(req, key);
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, dnsList(names).c_str());
  std::string der;
  if (san) {
    // From here the stack owns san, and pop_free below releases both.
    sk_X509_EXTENSION_push(extensions, san);
    if (X509_REQ_add_extensions(req, extensions) == 1 && X509_REQ_sign(req, key, EVP_sha256()) > 0) {
      // The first call only measures. The second writes and moves its pointer forward, which is
      // why out is a separate variable.
      int size = i2d_X509_REQ(req, nullptr);
      if (size > 0) {
        der.resize(static_cast<std::size_t>(size));
        unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509_REQ(req, &out);
      }
    }
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(req);
  ERR_clear_error();
  return der;
}

// Makes a self-signed certificate with a fresh key of its own, separate from the account key and
// the one being ordered. The pair holds the certificate first, then the key.
std::optional<std::pair<std::string, std::string>> alpnChallengeCertificatePem(const std::string& name,
                                                                               const std::string& keyAuthorization) {
  Key key = generateKey("ec256");
  if (!key) return std::nullopt;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the DER integer needs no extra zero byte in front: 0xff becomes 0x7f
  // and the serial stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert));
  BN_free(serialNumber);
  // Valid from an hour ago, so that a validator whose clock runs a little behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Issuer equals subject because the certificate signs itself. subject points into cert and must
  // not be freed separately.
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key.get());
  // acmeIdentifier (1.3.6.1.5.5.7.1.31), critical: an OCTET STRING that
  // holds the digest, DER-encoded inside the extension's own octets.
  std::string digest = sha256(keyAuthorization);
  // 0x04 is the OCTET STRING tag and 0x20 the length of the 32-byte digest, 34 bytes in all.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  X509_EXTENSION* identifier = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
  // Signing comes last because the signature covers the extensions; one added later would
  // invalidate it.
  bool ok = identifier && X509_add_ext(cert, identifier, -1) == 1 &&
            addExtension(cert, NID_subject_alt_name, "DNS:" + name) && X509_sign(cert, key.get(), EVP_sha256()) > 0;
  X509_EXTENSION_free(identifier);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  std::optional<std::pair<std::string, std::string>> pems;
  if (ok) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(bio, cert)) pems.emplace(bioText(bio), privateKeyPem(key.get()));
    else BIO_free(bio);
  }
  X509_free(cert);
  ERR_clear_error();
  return pems;
}

CertificateFacts certificateFacts(X509* certificate) {
  CertificateFacts facts;
  facts.notBefore = asTime(X509_get0_notBefore(certificate));
  facts.notAfter = asTime(X509_get0_notAfter(certificate));
  BIO* bio = BIO_new(BIO_s_mem());
  // Leaving out the MSB escape keeps non-ASCII letters of an issuer's name as UTF-8 instead of
  // backslash codes.
  X509_NAME_print_ex(bio, X509_get_issuer_name(certificate), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  facts.issuer = bioText(bio);
  // Null when the certificate has no SAN; the loop then does not run and names stays empty.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // Built from pointer and length, since an ASN.1 string's extent is given by its length and not
    // by a terminating zero.
    facts.names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();
  return facts;
}

// Keeps the order of the PEM text. Reading stops at the first block that fails, so certificates
// before it are kept and empty input gives an empty chain. Reaching the end also leaves an error
// in the queue, which is cleared below.
std::vector<std::unique_ptr<X509, X509Free>> readCertificateChain(const std::string& pem) {
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) chain.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();
  return chain;
}

}  // namespace ostrivo::acme

namespace ostrivo::acme {

// Returns the reason the chain fails to verify, or an empty string when it verifies. The
// certificates in chain only help to build a path; trust comes from the system's default store and
// caFile.
std::string chainUntrusted(X509* leaf, STACK_OF(X509) * chain, const std::string& caFile) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // Declared after store so that it is destroyed first, as it refers to the store.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !context) return "the verification could not be set up";
  X509_STORE_set_default_paths(store.get());
  // Adds to the default roots and does not replace them. A file that cannot be read is an error of
  // its own, so that it is not mistaken for a bad chain.
  if (!caFile.empty() && X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
    ERR_clear_error();
    return "acme_ca_file " + caFile + " cannot be read";
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf, chain) != 1) return "the verification could not be set up";
  // Makes verification also require that the certificate may be used for a TLS server.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(context.get()) == 1) return {};
  std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  ERR_clear_error();
  return why;
}

}  // namespace ostrivo::acme
