// What start-up gives the listeners, TLS, the content snapshot, the workers
// and the networking threads, taken from conf.yaml; none is a secret. The
// rows that declare these keys live with the layers that use the values.
#pragma once
#include <cstdint>
#include <string>

#include "base/settings.hpp"
#include "net/connection_budget.hpp"
#include "net/settings.hpp"

namespace ostrivo {

struct ServerSettings {
  ListenPorts ports;
  std::string domain = "localhost";   // key `domain`: names the default certificate pair
  std::string tlsMinVersion = "1.2";  // key `tls_min_version`: "1.0" to "1.3"
  ConnectionTimeouts timeouts;
  // key `max_connections`: open HTTP connections of both listeners together;
  // the default comes from the process's open-file limit.
  std::uint64_t maxConnections = 0;
  bool maxConnectionsGiven = false;  // false: the default, made again once the loops hold their descriptors
  // keys `client_max_connections`, `client_max_websockets`,
  // `client_max_event_streams`, `client_max_file_streams`.
  PerClientLimits perClient;
  // keys `min_transfer_rate` (bytes a second) and `min_transfer_window` (seconds).
  MinimumRate minimumRate;
  // key `websocket_ping_period`: see PingTimings.
  std::chrono::milliseconds webSocketPingPeriod{30000};
  // key `http2`: the HTTPS listener offers HTTP/2 ("h2") before "http/1.1".
  bool http2 = false;
  // key `http2_max_streams`: streams at once on one HTTP/2 connection.
  std::uint64_t http2MaxStreams = 100;
  // key `http3`: the HTTPS port's address and port take HTTP/3 over QUIC
  // (UDP) too, and answers over TCP announce it.
  bool http3 = false;
  // key `status_listen`: "address:port" of the status page (/metrics,
  // /healthz); empty: no status page.
  std::string statusListen;
  // key `content_cache`: reads of the content tree answered from the
  // snapshot in memory; false: from the disk on every request.
  bool contentCache = true;
  // key `content_cache_mib`: the snapshot's memory bound in MiB.
  std::uint64_t contentCacheMib = 64;
  // key `worker_threads`: threads for handlers that may block (the
  // services' database calls, long disk work).
  std::uint64_t workerThreads = 0;  // 0: the built-in default
  // key `net_threads`: networking threads, each with an event loop of its
  // own that keeps a connection from accept to close.
  std::uint64_t netThreads = 0;  // 0: one per core
  // key `live_preview`: every generated page carries a script that reloads
  // it when something it was built from changes (an author's own machine).
  bool livePreview = false;
  static ServerSettings from(const SettingsFile& file);
};

// Logs every problem of the working directory's conf.yaml on a line of its
// own, each saying that the server does not start; false when there was one.
// Any mistake stops the start, as nginx -t would: a misspelt key or a value
// not allowed would otherwise leave a default nobody chose (port 443 bound
// for a misspelt `https`).
bool logStartSettingProblems(const SettingsFile& file);

}  // namespace ostrivo
