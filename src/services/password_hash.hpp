// Stored credentials: what a login service keeps of the credential a
// client sends is an Argon2id hash with a random salt, in the library's
// encoded form ("$argon2id$v=19$m=...,t=...,p=...$salt$hash", under 128
// characters), never the credential itself. Comparisons run in the server,
// in constant time, byte for byte: the database's collation (which ignores
// case, accents and trailing blanks) never decides.
//
// The cost: 8 MiB of memory and two passes, one lane. About 5 ms a hash on
// this project's build machine (the README says how it was measured).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrivo {

struct HashCost {
  std::uint32_t memoryKib = 8192;
  std::uint32_t passes = 2;
  std::uint32_t lanes = 1;
};

// The encoded Argon2id hash of `credential` with a fresh salt; empty when
// the random source or the library fails.
std::string hashCredential(std::string_view credential, const HashCost& cost = {});

enum class CredentialCheck {
  Wrong,
  Right,          // stored as a hash with today's cost
  RightRehash,    // right, but stored as sent (a row from before) or with another cost: store it again
};

// Whether `sent` is the credential `stored` holds. A stored value that is
// no Argon2id hash is a row written before hashing: it holds the credential
// as sent, and is compared exactly (digests compared in constant time, so
// neither content nor length shows in the time taken).
CredentialCheck checkCredential(std::string_view stored, std::string_view sent, const HashCost& cost = {});

// True when `stored` is an Argon2id hash (not a credential as sent).
bool isCredentialHash(std::string_view stored);

}  // namespace ostrivo
