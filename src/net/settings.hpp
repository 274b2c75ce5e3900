// The transport's keys of conf.yaml: where the server listens, TLS, the
// connections' limits and the networking threads. Each group of rows keeps
// its place in the one table the application assembles (app/settings_table).
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// The two ports.
struct ListenPorts {
  long long httpPort = 80;
  long long httpsPort = 443;
  // Keys present replace the field; absent keys leave it. A value of the
  // wrong type stops the rest and logs "unmarshal error <filename>";
  // returns false then.
  bool readFrom(const SettingsFile& file);
};

// `http`, `https`, `domain`, `tls_min_version`, the connections' time
// limits (ConnectionTimeouts), `max_connections`, what one client may hold
// (PerClientLimits) and the minimum rate (MinimumRate).
std::vector<SettingDeclaration> listenerSettingRows();
// `status_listen`: "address:port" of the status page.
std::vector<SettingDeclaration> statusListenSettingRows();
// `net_threads`: the networking threads (NetworkLoops).
std::vector<SettingDeclaration> networkLoopSettingRows();

}  // namespace ostrivo
