// What the HTTP/3 engine's datagrams need from the transport that knows no
// QUIC library: connection ids that say which networking loop owns their
// connection, and the process's secret tokens (address validation by Retry,
// stateless resets).
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrivo {

// Every connection id this server issues has this length (a short-header
// packet does not say how long its id is).
constexpr std::size_t kConnectionIdLength = 16;

// A new connection id owned by loop `loop` (below 256), the rest random.
// The first byte holds the loop, masked by the second so that ids do not all
// begin alike on the wire.
std::string makeConnectionId(std::size_t loop);
// The loop that owns `id` among `loops`, or nullopt for an id this server
// cannot have issued (another length, a loop it does not have).
std::optional<std::size_t> loopOfConnectionId(std::string_view id, std::size_t loops);

// Random bytes from the system's source.
void fillRandom(void* into, std::size_t size);

// Address validation and stateless resets, keyed by a secret made at start:
// a token made by one process is worthless to another and after a restart.
class QuicTokens {
 public:
  using Clock = std::chrono::system_clock;
  QuicTokens();  // a random key
  explicit QuicTokens(std::string_view key);

  // A Retry token for a client at `address` (its bytes: IP and port) whose
  // first Initial went to `originalId`.
  std::string makeRetryToken(std::string_view address, std::string_view originalId, Clock::time_point now) const;
  // The original connection id the token was made for, when the token is
  // this process's, made for `address`, and no older than `maxAge`.
  std::optional<std::string> checkRetryToken(std::string_view token, std::string_view address, Clock::time_point now,
                                             std::chrono::seconds maxAge = std::chrono::seconds(10)) const;
  // The stateless reset token of a connection id (RFC 9000, 10.3.2): the
  // same id always gets the same token, so a reset can be sent for a
  // connection this process no longer knows.
  std::array<std::uint8_t, 16> resetTokenFor(std::string_view id) const;

 private:
  std::string mac(std::string_view label, std::string_view a, std::string_view b, std::string_view c) const;
  std::string key_;
};

}  // namespace ostrivo
