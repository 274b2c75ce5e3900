// Who a connection belongs to, for the budget's per-client limits: an IPv4
// client is its address, an IPv6 client its /64 (one household or office
// gets a /64, and may use any address in it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ostrivo {

struct ClientKey {
  // IPv4: the address in the low 32 bits; IPv6: the first 64 bits.
  std::uint64_t prefix = 0;
  bool v6 = false;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

// The one place a client key is derived: from the client's address as the
// connection logs it ("192.0.2.1", "2001:db8::1"; an IPv4-mapped IPv6
// address is its IPv4 one). Text that is no address is a client of its own,
// the key of "".
ClientKey clientKeyOf(std::string_view address);

}  // namespace ostrivo

template <>
struct std::hash<ostrivo::ClientKey> {
  std::size_t operator()(const ostrivo::ClientKey& key) const noexcept {
    return std::hash<std::uint64_t>()(key.prefix * 0x9E3779B97F4A7C15ull + (key.v6 ? 1 : 0));
  }
};
