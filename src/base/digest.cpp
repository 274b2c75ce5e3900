/*
 * Hashes text in one call to OpenSSL's digest interface and returns lowercase hex, or an empty
 * string when OpenSSL reports failure.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include "base/strings.hpp"

namespace ostrivo {

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<char*>(digest), length));
}

}  // namespace ostrivo
