/*
 * Loads settings from YAML text and turns them into ServerSettings. Every way of reading ends in
 * parse, which returns a SettingsFile even when the text is bad, after logging it and clearing
 * parsed_. ServerSettings::from then takes the keys one by one; a number outside its range costs a
 * log line and leaves the default.
 */
#include "server/settings.hpp"

#include <algorithm>
#include <cmath>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "server/log.hpp"

namespace ostrivo {

namespace {
// A file that is not YAML, or a setting of the wrong type.
constexpr const char* kUnmarshalError = "unmarshal error ";
}  // namespace

namespace {

// A positive number of seconds (fractions allowed); anything else is logged
// and leaves the default.
void takeSeconds(const SettingsFile& file, const char* key, std::chrono::milliseconds& field) {
  double seconds = 0;
  if (!file.take(key, seconds)) return;
  // YAML can spell infinity and NaN, hence the first test. The upper bound, about 115 days, also
  // keeps the product below well within the range of llround.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e7) {
    logLine(std::string("bad value for setting ") + key);
    return;
  }
  // 2.5 becomes 2500 ms. 0.0002 would round to 0, so it is raised to 1 ms: a positive setting
  // never turns into a zero timeout.
  field = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// missingIsError decides only whether a failed read is logged; the caller gets a SettingsFile
// either way.
SettingsFile load(const std::string& filename, bool missingIsError) {
  std::string text;
  if (readFile(filename, text)) return SettingsFile::parse(text, filename);
  if (missingIsError) logLine("read error " + filename);
  return SettingsFile::parse("", filename);
}

}  // namespace

SettingsFile SettingsFile::read(const std::string& filename) { return load(filename, true); }

SettingsFile SettingsFile::readIfPresent(const std::string& filename) { return load(filename, false); }

SettingsFile SettingsFile::parse(const std::string& text, const std::string& filename) {
  SettingsFile file;
  file.filename_ = filename;
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file sets nothing.
    if (!root.IsDefined() || root.IsNull()) return file;
    // Thrown to reach the catch below, so a list or a bare word at the top level is reported just
    // like broken syntax.
    if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    file.root_ = root;
  } catch (const YAML::Exception&) {
    logLine(kUnmarshalError + filename);
    file.parsed_ = false;
  }
  return file;
}

std::vector<std::string> SettingsFile::unknownKeys() const {
  std::vector<std::string> unknown;
  for (const auto& entry : root_) {
    std::string key = entry.first.Scalar();
    // Compares with the keys asked for so far, so call this after the settings have been read;
    // while asked_ is empty, every top-level key counts as unknown.
    if (!asked_.count(key)) unknown.push_back(key);
  }
  return unknown;
}

void SettingsFile::logBadValue(const char* key) { logLine(std::string("bad value for setting ") + key); }

bool ListenPorts::readFrom(const SettingsFile& file) {
  try {
    // Fields are read in order; one of the wrong type stops the rest.
    file.get("http", httpPort);
    // When this one has the wrong type, httpPort already holds the value from the file and keeps
    // it, though the result is false.
    file.get("https", httpsPort);
  } catch (const YAML::Exception&) {
    logLine(kUnmarshalError + file.filename());
    return false;
  }
  return true;
}

std::uint64_t defaultMaxConnections(std::uint64_t openFileLimit) {
  // Holds back an eighth of the descriptors, at least 64, for uses other than connections: a limit
  // of 1024 gives 896, and 256 gives 192. A limit of 64 or less is halved instead, so 40 gives 20,
  // and the result is never below 1.
  std::uint64_t reserve = std::max<std::uint64_t>(64, openFileLimit / 8);
  if (openFileLimit <= reserve) return std::max<std::uint64_t>(1, openFileLimit / 2);
  return openFileLimit - reserve;
}

ServerSettings ServerSettings::from(const SettingsFile& file) {
  ServerSettings settings;
  settings.ports.readFrom(file);
  file.take("domain", settings.domain);
  file.take("tls_min_version", settings.tlsMinVersion);
  ConnectionTimeouts& t = settings.timeouts;
  takeSeconds(file, "header_timeout", t.header);
  takeSeconds(file, "idle_timeout", t.idle);
  takeSeconds(file, "body_timeout", t.body);
  takeSeconds(file, "send_timeout", t.send);
  takeSeconds(file, "tls_handshake_timeout", t.tlsHandshake);
  // Set before the key is read, so that a missing or refused max_connections leaves this computed
  // value.
  settings.maxConnections = defaultMaxConnections(openFileLimit());
  // Signed, so that a negative setting is seen and refused; the later counts do the same.
  long long maxConnections = 0;
  if (file.take("max_connections", maxConnections)) {
    if (maxConnections >= 1) settings.maxConnections = static_cast<std::uint64_t>(maxConnections);
    else logLine("bad value for setting max_connections");
  }
  file.take("status_listen", settings.statusListen);
  file.take("content_cache", settings.contentCache);
  long long contentCacheMib = 0;
  if (file.take("content_cache_mib", contentCacheMib)) {
    if (contentCacheMib >= 1) settings.contentCacheMib = static_cast<std::uint64_t>(contentCacheMib);
    else logLine("bad value for setting content_cache_mib");
  }
  long long workerThreads = 0;
  if (file.take("worker_threads", workerThreads)) {
    // Both ends are allowed: 1 and 1024 are taken, while 0 or 2000 is logged and the default
    // stays.
    if (workerThreads >= 1 && workerThreads <= 1024) settings.workerThreads = static_cast<std::uint64_t>(workerThreads);
    else logLine("bad value for setting worker_threads");
  }
  long long netThreads = 0;
  if (file.take("net_threads", netThreads)) {
    if (netThreads >= 1 && netThreads <= 256) settings.netThreads = static_cast<std::uint64_t>(netThreads);
    else logLine("bad value for setting net_threads");
  }
  file.take("live_preview", settings.livePreview);
  return settings;
}

}  // namespace ostrivo
