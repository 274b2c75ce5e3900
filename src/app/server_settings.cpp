/*
 * Lays the values of conf.yaml over the defaults of ServerSettings, and separately logs what is
 * wrong with the file. from() reports no problems itself, so whether the server may start is known
 * only from logStartSettingProblems.
 */
#include "app/server_settings.hpp"

#include "base/log.hpp"
#include "platform/process.hpp"

namespace ostrivo {

ServerSettings ServerSettings::from(const SettingsFile& file) {
  ServerSettings settings;
  settings.ports.readFrom(file);
  file.take("domain", settings.domain);
  file.take("tls_min_version", settings.tlsMinVersion);
  // A reference, as is `c` below: what is read goes straight into `settings`.
  ConnectionTimeouts& t = settings.timeouts;
  takeSeconds(file, "header_timeout", t.header);
  takeSeconds(file, "idle_timeout", t.idle);
  takeSeconds(file, "body_timeout", t.body);
  takeSeconds(file, "send_timeout", t.send);
  takeSeconds(file, "tls_handshake_timeout", t.tlsHandshake);
  // The default made from the open-file limit goes in before the key is read. In the other order
  // it would overwrite the operator's number.
  settings.maxConnections = defaultMaxConnections(openFileLimit());
  // Counts are whole numbers from 1 (their declarations see to it).
  settings.maxConnectionsGiven = file.take("max_connections", settings.maxConnections);
  PerClientLimits& c = settings.perClient;
  file.take("client_max_connections", c.connections);
  file.take("client_max_websockets", c.webSockets);
  file.take("client_max_event_streams", c.eventStreams);
  file.take("client_max_file_streams", c.fileStreams);
  file.take("min_transfer_rate", settings.minimumRate.bytesPerSecond);
  takeSeconds(file, "min_transfer_window", settings.minimumRate.window);
  takeSeconds(file, "websocket_ping_period", settings.webSocketPingPeriod);
  file.take("http2", settings.http2);
  file.take("http2_max_streams", settings.http2MaxStreams);
  file.take("http3", settings.http3);
  file.take("status_listen", settings.statusListen);
  file.take("content_cache", settings.contentCache);
  file.take("content_cache_mib", settings.contentCacheMib);
  file.take("worker_threads", settings.workerThreads);
  file.take("net_threads", settings.netThreads);
  file.take("live_preview", settings.livePreview);
  return settings;
}

bool logStartSettingProblems(const SettingsFile& file) {
  std::vector<SettingProblem> problems = file.problems();
  // The loop does not stop at the first problem, so one attempt to start shows the operator all of
  // them.
  for (const SettingProblem& problem : problems)
    logLine(settingProblemLine(file, problem) + "; the server does not start");
  return problems.empty();
}

}  // namespace ostrivo
