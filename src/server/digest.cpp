/*
 * Hashes text with OpenSSL and writes bytes as lowercase hex.
 */
#include "server/digest.hpp"

#include <openssl/evp.h>

namespace ostrivo {

std::string hexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so a byte above 0x7f still gives indexes 0 to 15: 0xaf becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed hash gives an empty string instead of 64 digits.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<char*>(digest), length));
}

}  // namespace ostrivo
