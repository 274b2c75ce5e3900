/*
 * Turns a finished request into one line of text, in an Apache style or as a JSON object, and
 * hands it to the log writer. startAccessLog opens the log and stores the format and ports in
 * started; until then logAccess returns at once. After that logAccess gathers the fields from the
 * context and its caller into a record, and accessLine formats it without touching shared state,
 * passing the text that comes from the request through appendEscaped.
 */
#include "http/access_log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/log.hpp"
#include "http/context.hpp"

namespace ostrivo {

namespace {

// Set once at start, before any connection.
struct Started {
  bool open = false;
  AccessLogFormat format = AccessLogFormat::VhostCombined;
  unsigned short httpPort = 0, httpsPort = 0;
} started;

// A logged field with quotes and backslashes escaped and every byte that is
// not printable ASCII written as `bytePrefix` and its two hex digits, so a
// field never ends early and a line never breaks: Apache's \xhh, or in a
// JSON string \u00hh (the byte's value, as the log holds bytes, not text).
void appendEscaped(std::string& out, std::string_view text, std::string_view bytePrefix) {
  static const char hex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += bytePrefix;
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
}

constexpr std::string_view kApacheByte = "\\x";
constexpr std::string_view kJsonByte = "\\u00";

// An unlisted number, 11 among them, reads as HTTP/1.1.
const char* protocolName(unsigned version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    case 30: return "HTTP/3";
    default: return "HTTP/1.1";
  }
}

// "[::1]:8080" gives "[::1]" and "example.com:8080" gives "example.com"; the brackets keep an IPv6
// address's own colons from being taken for the port's.
std::string_view hostName(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

AccessLogSettings AccessLogSettings::from(const SettingsFile& file) {
  AccessLogSettings settings;
  file.take("access_log", settings.path);
  std::string format;
  // Any value but "json" leaves the default format.
  if (file.take("access_log_format", format) && format == "json") settings.format = AccessLogFormat::Json;
  return settings;
}

std::vector<SettingDeclaration> accessLogSettingRows() {
  using enum SettingKind;
  return {
      {"access_log", Text},
      {"access_log_format", Choice, {"vhost_combined", "json"}},
  };
}

std::string startAccessLog(const AccessLogSettings& settings, unsigned short httpPort, unsigned short httpsPort) {
  // No path means no log, which is not an error.
  if (settings.path.empty()) return {};
  // An empty result means success. A failed open returns before started is set, so logging stays
  // off.
  if (std::string failed = openAccessLog(settings.path); !failed.empty()) return failed;
  started = {true, settings.format, httpPort, httpsPort};
  return {};
}

std::string accessLine(const AccessRecord& r, AccessLogFormat format) {
  std::string line;
  line.reserve(256);
  std::tm local{};
  localtime_r(&r.time, &local);
  char when[64];
  if (format == AccessLogFormat::VhostCombined) {
    // %v:%p %h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i"
    std::strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S %z]", &local);
    appendEscaped(line, r.host.empty() ? std::string_view("-") : r.host, kApacheByte);
    line += ':' + std::to_string(r.port) + ' ';
    appendEscaped(line, r.client, kApacheByte);
    line += " - - ";
    line += when;
    line += " \"";
    appendEscaped(line, r.method, kApacheByte);
    line += ' ';
    appendEscaped(line, r.target, kApacheByte);
    line += ' ';
    line += protocolName(r.version);
    // A body of zero bytes is "-" here, as %b has it, while the JSON form writes 0.
    line += "\" " + std::to_string(r.status) + ' ' + (r.bytes ? std::to_string(r.bytes) : "-") + " \"";
    appendEscaped(line, r.referer.empty() ? std::string_view("-") : r.referer, kApacheByte);
    line += "\" \"";
    appendEscaped(line, r.userAgent.empty() ? std::string_view("-") : r.userAgent, kApacheByte);
    line += '"';
    return line;
  }
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &local);
  auto field = [&line](const char* name, std::string_view value) {
    // Only the opening brace is there before the first field, so size 1 means no comma; numbers
    // are added outside field, unquoted and with their own comma.
    line += line.size() > 1 ? ",\"" : "\"";
    line += name;
    line += "\":\"";
    appendEscaped(line, value, kJsonByte);
    line += '"';
  };
  line += '{';
  field("host", r.host);
  line += ",\"port\":" + std::to_string(r.port);
  field("client", r.client);
  field("identity", "-");
  field("user", "-");
  field("time", when);
  field("method", r.method);
  field("target", r.target);
  field("protocol", protocolName(r.version));
  line += ",\"status\":" + std::to_string(r.status);
  line += ",\"bytes\":" + std::to_string(r.bytes);
  field("referer", r.referer);
  field("user_agent", r.userAgent);
  char duration[32];
  // Microseconds become milliseconds with three decimals: 1500 gives "1.500".
  std::snprintf(duration, sizeof duration, "%.3f", static_cast<double>(r.duration.count()) / 1000.0);
  line += ",\"duration_ms\":";
  line += duration;
  line += '}';
  return line;
}

void logAccess(const Context& ctx, unsigned status, std::chrono::steady_clock::duration took, std::string_view client) {
  if (!started.open) return;
  // The port is one of those given at start, chosen by ctx.tls, so the one in the Host header is
  // cut off. The time is taken here, not at the request's arrival.
  AccessRecord record{
      .host = hostName(ctx.host()),
      .port = ctx.tls ? started.httpsPort : started.httpPort,
      .client = client,
      .time = std::time(nullptr),
      .method = ctx.method(),
      .target = ctx.req.target(),
      .version = ctx.req.version(),
      .status = status,
      .bytes = ctx.res.bodySize(),
      .referer = ctx.header("Referer"),
      .userAgent = ctx.header("User-Agent"),
      .duration = std::chrono::duration_cast<std::chrono::microseconds>(took),
  };
  writeAccessLine(accessLine(record, started.format));
}

}  // namespace ostrivo
