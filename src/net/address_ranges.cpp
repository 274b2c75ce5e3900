/*
 * Parses addresses and CIDR ranges and tests whether an address lies in one of them. IPv4-mapped
 * IPv6 addresses become IPv4 both when parsed and when tested, so either spelling matches the same
 * ranges.
 */
#include "net/address_ranges.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace ostrivo {

namespace {

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::vector<unsigned char> bytesOf(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::optional<asio::ip::address> parsePeerAddress(std::string_view text) {
  beast::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

std::optional<AddressRange> parseAddressRange(const std::string& text) {
  std::size_t slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text; the prefix then stays at
  // full length.
  auto address = parsePeerAddress(std::string_view(text).substr(0, slash));
  if (!address) return std::nullopt;
  unsigned bits = address->is_v4() ? 32 : 128;
  unsigned prefix = bits;
  if (slash != std::string::npos) {
    auto given = parseDecimal<unsigned>(text.substr(slash + 1), 0, bits);
    if (!given) return std::nullopt;
    prefix = *given;
  }
  return AddressRange{*address, prefix};
}

AddressRanges AddressRanges::of(const std::vector<std::string>& texts) {
  std::vector<AddressRange> ranges;
  for (const std::string& text : texts)
    if (auto range = parseAddressRange(text)) ranges.push_back(*range);
  return AddressRanges(std::move(ranges));
}

bool AddressRanges::contains(const asio::ip::address& given) const {
  asio::ip::address address = unmapped(given);
  for (const AddressRange& range : ranges_) {
    // Also keeps the comparison from mixing 4-byte and 16-byte addresses.
    if (range.network.is_v4() != address.is_v4()) continue;
    std::vector<unsigned char> a = bytesOf(address), n = bytesOf(range.network);
    unsigned whole = range.prefix / 8, rest = range.prefix % 8;
    bool same = std::equal(a.begin(), a.begin() + whole, n.begin());
    // With no bits left over, a full-length prefix would index past the last byte.
    if (same && rest) {
      auto mask = static_cast<unsigned char>(0xff << (8 - rest));
      same = (a[whole] & mask) == (n[whole] & mask);
    }
    if (same) return true;
  }
  return false;
}

bool AddressRanges::contains(std::string_view address) const {
  auto parsed = parsePeerAddress(address);
  return parsed && contains(*parsed);
}

}  // namespace ostrivo
