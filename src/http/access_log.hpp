// The access log: one line per answered request, in Apache's
// vhost_combined format (what goaccess --log-format=VCOMBINED and the usual
// log tools read) or as one JSON object per line. The line is made where
// the request was answered and written by the log writer thread.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

struct Context;

enum class AccessLogFormat { VhostCombined, Json };

struct AccessLogSettings {
  std::string path;  // key `access_log`; empty: no access log
  AccessLogFormat format = AccessLogFormat::VhostCombined;  // key `access_log_format`
  static AccessLogSettings from(const SettingsFile& file);
};

// `access_log`, `access_log_format`.
std::vector<SettingDeclaration> accessLogSettingRows();

// Opens the file and keeps the format and the listeners' ports (the port in
// each line); the error text, empty when the log is open (or none is asked).
std::string startAccessLog(const AccessLogSettings& settings, unsigned short httpPort, unsigned short httpsPort);

// What one line says.
struct AccessRecord {
  std::string_view host;  // the Host header's name, without its port
  unsigned short port = 0;
  std::string_view client;
  std::time_t time = 0;
  std::string_view method, target;
  unsigned version = 11;  // 10, 11 or 20
  unsigned status = 0;
  std::uint64_t bytes = 0;  // the body's bytes
  std::string_view referer, userAgent;
  std::chrono::microseconds duration{0};
};
// The line in the format, without its line feed.
std::string accessLine(const AccessRecord& record, AccessLogFormat format);

// The request's line, when an access log is open.
void logAccess(const Context& ctx, unsigned status, std::chrono::steady_clock::duration took, std::string_view client);

}  // namespace ostrivo
