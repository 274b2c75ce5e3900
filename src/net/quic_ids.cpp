/*
 * Makes connection ids that carry their loop's number, and tokens that can be checked without
 * storing anything per client. Ids need no key: the loop is masked with a random byte of the same
 * id and read back by the same XOR. Both kinds of token come from one keyed MAC, told apart by a
 * label, and the key is set once in the constructor, so the token methods only read it.
 */
#include "net/quic_ids.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrivo {

namespace {

constexpr std::uint8_t kTokenVersion = 1;
constexpr std::size_t kMacSize = 32;  // HMAC-SHA-256

// Big-endian, high byte first: 258 becomes six zero bytes, then 1 and 2. readTime reverses it.
void putTime(std::string& into, std::int64_t seconds) {
  for (int shift = 56; shift >= 0; shift -= 8) into += static_cast<char>((static_cast<std::uint64_t>(seconds) >> shift) & 0xff);
}

std::int64_t readTime(std::string_view from) {
  std::uint64_t value = 0;
  // The cast to unsigned matters: a negative char would otherwise set all the higher bits.
  for (char c : from.substr(0, 8)) value = value << 8 | static_cast<std::uint8_t>(c);
  return static_cast<std::int64_t>(value);
}

}  // namespace

void fillRandom(void* into, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    ssize_t n = getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string makeConnectionId(std::size_t loop) {
  std::string id(kConnectionIdLength, '\0');
  fillRandom(id.data(), id.size());
  // Byte 1 must be random already. With loop 3 and id[1] = 0xA5, id[0] becomes 0xA6;
  // loopOfConnectionId gets 0xA6 ^ 0xA5 = 3 back.
  id[0] = static_cast<char>(static_cast<std::uint8_t>(loop) ^ static_cast<std::uint8_t>(id[1]));
  return id;
}

std::optional<std::size_t> loopOfConnectionId(std::string_view id, std::size_t loops) {
  if (id.size() != kConnectionIdLength) return std::nullopt;
  std::size_t loop = static_cast<std::uint8_t>(id[0]) ^ static_cast<std::uint8_t>(id[1]);
  if (loop >= loops) return std::nullopt;
  return loop;
}

QuicTokens::QuicTokens() {
  key_.resize(32);
  fillRandom(key_.data(), key_.size());
}

QuicTokens::QuicTokens(std::string_view key) : key_(key) {}

std::string QuicTokens::mac(std::string_view label, std::string_view a, std::string_view b, std::string_view c) const {
  // Each part with its length first, so that no two inputs run together alike.
  std::string input(label);
  for (std::string_view part : {a, b, c}) {
    // Two bytes hold lengths up to 65535. "ab","c" and "a","bc" would otherwise give the same
    // input.
    input += static_cast<char>(part.size() >> 8);
    input += static_cast<char>(part.size() & 0xff);
    input += part;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// version (1) | time (8, seconds) | id length (1) | id | MAC (32)
std::string QuicTokens::makeRetryToken(std::string_view address, std::string_view originalId,
                                       Clock::time_point now) const {
  std::string body(1, static_cast<char>(kTokenVersion));
  putTime(body, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  body += static_cast<char>(originalId.size());
  body += originalId;
  // The address is covered by the MAC but not carried in the token, so the checker must pass the
  // same bytes. An 8-byte id gives 1 + 8 + 1 + 8 + 32 = 50 bytes.
  return body + mac("retry", body, address, {});
}

std::optional<std::string> QuicTokens::checkRetryToken(std::string_view token, std::string_view address,
                                                       Clock::time_point now, std::chrono::seconds maxAge) const {
  // At least 42 bytes, which also makes reading token[9] below valid.
  if (token.size() < 1 + 8 + 1 + kMacSize || static_cast<std::uint8_t>(token[0]) != kTokenVersion) return std::nullopt;
  std::size_t idSize = static_cast<std::uint8_t>(token[9]);
  if (idSize > 20 || token.size() != 1 + 8 + 1 + idSize + kMacSize) return std::nullopt;
  std::string_view body = token.substr(0, token.size() - kMacSize);
  std::string expected = mac("retry", body, address, {});
  // Compared in constant time, and before the time and id are used: until the MAC matches, they
  // are only what the sender wrote.
  if (CRYPTO_memcmp(expected.data(), token.data() + body.size(), kMacSize) != 0) return std::nullopt;
  auto made = std::chrono::seconds(readTime(token.substr(1)));
  // Whole seconds: with a maxAge of 10, ages from -1 to 10 pass, while -2 and 11 fail.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) - made;
  // A token from the future is as worthless as an old one (the clock jumped).
  if (age > maxAge || age < std::chrono::seconds(-1)) return std::nullopt;
  return std::string(token.substr(10, idSize));
}

std::array<std::uint8_t, 16> QuicTokens::resetTokenFor(std::string_view id) const {
  std::string full = mac("reset", id, {}, {});
  std::array<std::uint8_t, 16> token{};
  // The first 16 of the MAC's 32 bytes.
  std::memcpy(token.data(), full.data(), token.size());
  return token;
}

}  // namespace ostrivo
