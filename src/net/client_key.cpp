/*
 * Reduces an address text to its client key, unmapping IPv4-mapped addresses first so both
 * spellings share one key.
 */
#include "net/client_key.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>

namespace ostrivo {

ClientKey clientKeyOf(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return {};
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  if (parsed.is_v4()) return {parsed.to_v4().to_uint(), false};
  auto bytes = parsed.to_v6().to_bytes();
  std::uint64_t prefix = 0;
  // Most significant byte first: 2001:db8::1 and 2001:db8::2 both give 0x20010db800000000.
  for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[i];
  return {prefix, true};
}

}  // namespace ostrivo
