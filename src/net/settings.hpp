// The transport's keys of conf.yaml: where the server listens, TLS, the
// connections' limits and the networking threads. Each group of rows keeps
// its place in the one table the application assembles (app/settings_table).
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// The two ports, and the address each listens on.
struct ListenPorts {
  long long httpPort = 80;
  long long httpsPort = 443;
  // The IP address as written ("127.0.0.1", "::1"); empty: every address.
  std::string httpAddress;
  std::string httpsAddress;
  // Keys present replace the fields (`http: 8080`, `http: "127.0.0.1:8080"`,
  // `http: "[::1]:8080"`); absent keys leave them. A value that is none of
  // these stops the rest and logs "unmarshal error <filename>"; returns
  // false then.
  bool readFrom(const SettingsFile& file);
  // ":8080" for every address, "127.0.0.1:8080", "[::1]:8080".
  static std::string shown(const std::string& address, long long port);
};

// `http`, `https`, `domain`, `tls_min_version`, the connections' time
// limits (ConnectionTimeouts), `max_connections`, what one client may hold
// (PerClientLimits) and the minimum rate (MinimumRate).
std::vector<SettingDeclaration> listenerSettingRows();
// `proxy_protocol`: the balancers whose connections begin with a PROXY
// protocol header (the listeners read it).
std::vector<SettingDeclaration> proxyProtocolSettingRows();
// The check of one address or CIDR range, for rows of lists of them.
bool isAddressRange(const std::string& text);
// `status_listen`: "address:port" of the status page.
std::vector<SettingDeclaration> statusListenSettingRows();
// `net_threads`: the networking threads (NetworkLoops).
std::vector<SettingDeclaration> networkLoopSettingRows();

}  // namespace ostrivo
