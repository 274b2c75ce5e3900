// IP addresses and CIDR ranges as settings give them ("10.0.0.5",
// "10.0.0.0/8", "2001:db8::/32"): which peers may speak for their clients
// (the PROXY protocol's balancers, the proxies whose X-Forwarded-For counts).
#pragma once
#include "prelude.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ostrivo {

struct AddressRange {
  asio::ip::address network;
  unsigned prefix = 0;  // leading bits that must match
};

// The range, or nullopt when the text is neither an address nor
// address/prefix with a prefix within the address's bits.
std::optional<AddressRange> parseAddressRange(const std::string& text);

// An address as a peer or a header gives it ("203.0.113.9", "::1",
// "::ffff:10.0.0.1" counting as 10.0.0.1); nullopt when it is none.
std::optional<asio::ip::address> parsePeerAddress(std::string_view text);

class AddressRanges {
 public:
  AddressRanges() = default;
  explicit AddressRanges(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}
  // The ranges of the texts; texts that are none are left out (the
  // setting's check has named them).
  static AddressRanges of(const std::vector<std::string>& texts);
  bool empty() const { return ranges_.empty(); }
  bool contains(const asio::ip::address& address) const;
  bool contains(std::string_view address) const;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace ostrivo
