// SHA-256 digests as upload directory names and message hashes use them.
#pragma once
#include <string>
#include <string_view>

namespace ostrivo {

// Lowercase hexadecimal SHA-256 digest (64 characters).
std::string sha256Hex(std::string_view text);

}  // namespace ostrivo
