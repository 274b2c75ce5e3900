// The PROXY protocol header as a balancer's connection begins with it, and
// the client a trusted proxy's forwarding headers name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/client_address.hpp"
#include "http/message.hpp"
#include "net/address_ranges.hpp"
#include "net/proxy_protocol.hpp"

using namespace ostrivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Read as the listener reads: more bytes each time the parser asks for them.
  for (std::size_t have = std::min<std::size_t>(size, 8); have <= size;) {
    ProxyHeader header = parseProxyHeader(bytes.substr(0, have));
    if (header.state == ProxyHeader::State::Complete) {
      if (header.length > have) std::abort();
      if (!header.client.empty() && !parsePeerAddress(header.client)) std::abort();
      break;
    }
    if (header.state == ProxyHeader::State::Invalid) break;
    if (header.length <= have) std::abort();  // asks for no more: the read would never end
    have = header.length;
  }
  // The same bytes as forwarding headers, split at the first line feed.
  std::size_t split = bytes.find('\n');
  Request req;
  req.setHead("GET", "/", 11, true);
  req.addField("X-Forwarded-For", bytes.substr(0, split));
  if (split != std::string_view::npos) req.addField("Forwarded", bytes.substr(split + 1));
  static const AddressRanges trusted = AddressRanges::of({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"});
  std::string client = clientOf(req, "127.0.0.1", trusted);
  if (!parsePeerAddress(client)) std::abort();
  return 0;
}
