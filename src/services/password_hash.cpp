/*
 * Hashes credentials with Argon2id and checks sent ones against the stored text. checkCredential
 * first asks isCredentialHash which form the row has: a hash goes to the library, anything else to
 * sameBytes. A right credential in the old form or with another cost is reported as RightRehash,
 * and the caller is expected to store a new hashCredential result.
 */
#include "services/password_hash.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

namespace ostrivo {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::string_view kPrefix = "$argon2id$";

// "$argon2id$v=19$m=8192,t=2,p=1$": what a hash of this cost begins with.
std::string costPrefix(const HashCost& cost) {
  // The closing "$" matters for the comparison in checkCredential: without it a cost of p=1 would
  // also match a stored p=10.
  return std::string(kPrefix) + "v=" + std::to_string(ARGON2_VERSION_NUMBER) + "$m=" + std::to_string(cost.memoryKib) +
         ",t=" + std::to_string(cost.passes) + ",p=" + std::to_string(cost.lanes) + "$";
}

bool sameBytes(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  // Both digests are 32 bytes, so inputs of different length can be compared without a length
  // test.
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

bool isCredentialHash(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

std::string hashCredential(std::string_view credential, const HashCost& cost) {
  unsigned char salt[kSaltBytes];
  // The fresh salt makes two hashes of one credential differ, so they can be checked only through
  // checkCredential, not by comparing the texts.
  if (RAND_bytes(salt, sizeof salt) != 1) return {};
  std::size_t length = argon2_encodedlen(cost.passes, cost.memoryKib, cost.lanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(length, '\0');
  if (argon2id_hash_encoded(cost.passes, cost.memoryKib, cost.lanes, credential.data(), credential.size(), salt,
                            sizeof salt, kHashBytes, encoded.data(), encoded.size()) != ARGON2_OK)
    return {};
  // The buffer length includes room for the terminating zero, which must not stay in the string.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

CredentialCheck checkCredential(std::string_view stored, std::string_view sent, const HashCost& cost) {
  if (!isCredentialHash(stored))
    return sameBytes(stored, sent) ? CredentialCheck::RightRehash : CredentialCheck::Wrong;
  // The library recomputes the hash with the stored salt and cost, and
  // compares in constant time.
  std::string encoded(stored);
  if (argon2id_verify(encoded.c_str(), sent.data(), sent.size()) != ARGON2_OK) return CredentialCheck::Wrong;
  return stored.substr(0, costPrefix(cost).size()) == costPrefix(cost) ? CredentialCheck::Right
                                                                      : CredentialCheck::RightRehash;
}

}  // namespace ostrivo
