/*
 * Splits the text at its last colon, so the colons of an IPv6 host stay with the host, and gives
 * nullopt if either part fails to parse.
 */
#include "net/listen_address.hpp"

#include "base/strings.hpp"

namespace ostrivo {

std::optional<tcp::endpoint> parseListenAddress(const std::string& listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  // make_address takes no brackets, so "[::1]" becomes "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseDecimal<unsigned>(listen.substr(colon + 1), 1, 65535);
  if (!port) return std::nullopt;
  beast::error_code ec;
  auto address = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(*port));
}

}  // namespace ostrivo
