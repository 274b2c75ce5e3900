/*
 * Finds the client a request is counted for when it came through proxies. The walk starts at the
 * peer and follows the addresses named in Forwarded, or else X-Forwarded-For, from the last one
 * back, for as long as each address lies in the trusted ranges. The ranges come from the settings
 * and are kept in one variable, which must be filled before requests are handled; the shorter
 * clientOf passes them to the longer one.
 */
#include "http/client_address.hpp"

#include "http/message.hpp"
#include "net/settings.hpp"

namespace ostrivo {

namespace {

// Handed over once at start.
AddressRanges handedOver;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The hops' addresses as the headers list them, nearest last. A hop that
// is no address ("unknown", "_hidden") is an empty entry.
std::vector<std::string> hopsOf(const Request& req) {
  // Several fields of the same name add to one list in the order of the request, so the last entry
  // is the hop nearest to this server.
  std::vector<std::string> hops;
  bool forwarded = false;
  req.forEachField([&](std::string_view name, std::string_view value) {
    if (!beast::iequals(name, "Forwarded")) return;
    forwarded = true;
    // Forwarded: for=192.0.2.60;proto=http, for="[2001:db8::1]:4711"
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      std::string_view element = value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
      std::string hop;
      std::size_t pairAt = 0;
      while (pairAt <= element.size()) {
        std::size_t semi = element.find(';', pairAt);
        std::string_view pair = trim(element.substr(pairAt, semi == std::string_view::npos ? std::string_view::npos : semi - pairAt));
        // The size check leaves out a "for=" with nothing after it.
        if (pair.size() > 4 && beast::iequals(pair.substr(0, 4), "for=")) {
          std::string_view node = pair.substr(4);
          if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
          // An IPv6 address with a port stands in brackets, which are cut off together with the
          // port. Without brackets, exactly one colon means a port; two or more are a bare IPv6
          // address and stay whole.
          if (node.starts_with('[')) {
            std::size_t close = node.find(']');
            node = close == std::string_view::npos ? std::string_view() : node.substr(1, close - 1);
          } else if (std::size_t colon = node.find(':'); colon != std::string_view::npos &&
                                                          node.find(':', colon + 1) == std::string_view::npos) {
            node = node.substr(0, colon);  // "192.0.2.43:47011"
          }
          if (auto address = parsePeerAddress(node)) hop = address->to_string();
        }
        if (semi == std::string_view::npos) break;
        pairAt = semi + 1;
      }
      // Pushed even when empty: the hop keeps its place, so the walk in clientOf stops there
      // instead of skipping over it.
      hops.push_back(hop);
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  });
  // One Forwarded field is enough to leave X-Forwarded-For unread, even when no address could be
  // taken from it.
  if (forwarded) return hops;
  req.forEachField([&](std::string_view name, std::string_view value) {
    if (!beast::iequals(name, "X-Forwarded-For")) return;
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      std::string_view item = trim(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      auto address = parsePeerAddress(item);
      hops.push_back(address ? address->to_string() : std::string());
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  });
  return hops;
}

}  // namespace

std::vector<SettingDeclaration> trustedProxySettingRows() {
  return {{.key = "trusted_proxies", .kind = SettingKind::Networks, .isAddress = isAddressRange}};
}

AddressRanges trustedProxiesFrom(const SettingsFile& file) {
  std::vector<std::string> texts;
  file.take("trusted_proxies", texts);
  return AddressRanges::of(texts);
}

void trustProxies(AddressRanges ranges) { handedOver = std::move(ranges); }

std::string clientOf(const Request& req, const std::string& peer, const AddressRanges& trusted) {
  // The headers count only when the peer itself is in the ranges, since any client can send them.
  if (trusted.empty() || !trusted.contains(peer)) return peer;
  std::string client = peer;
  std::vector<std::string> hops = hopsOf(req);
  // With hops A, B, C where B and C are trusted, the walk takes C, then B, then A and ends there,
  // so A is the client.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (hop->empty()) break;  // no address: the hop before it is as far as we know
    client = *hop;
    if (!trusted.contains(*hop)) break;
  }
  return client;
}

std::string clientOf(const Request& req, const std::string& peer) { return clientOf(req, peer, handedOver); }

}  // namespace ostrivo
