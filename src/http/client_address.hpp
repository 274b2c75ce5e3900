// The client's real address behind proxies that say who it is in
// X-Forwarded-For or Forwarded (`trusted_proxies`): the peer's address
// when the peer is not one of them.
#pragma once
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "net/address_ranges.hpp"

namespace ostrivo {

class Request;

// `trusted_proxies`.
std::vector<SettingDeclaration> trustedProxySettingRows();
// The ranges of `trusted_proxies`, read once at start.
AddressRanges trustedProxiesFrom(const SettingsFile& file);
// Hands the ranges over, once at start before any connection.
void trustProxies(AddressRanges ranges);

// The client of a request from `peer`: when the peer is a trusted proxy,
// the rightmost address of the Forwarded header's for= (or, without one,
// of X-Forwarded-For, every such field joined) that is not a trusted proxy
// itself; when every address is trusted, the leftmost. A value that is no
// address stops the walk at the hop before it. Else the peer.
std::string clientOf(const Request& req, const std::string& peer, const AddressRanges& trusted);
// The same with the ranges handed over.
std::string clientOf(const Request& req, const std::string& peer);

}  // namespace ostrivo
