#include "server/settings.hpp"

#include "platform/files.hpp"
#include "server/log.hpp"

namespace ostrivo {

namespace {
// A file that is not YAML, or a setting of the wrong type.
constexpr const char* kUnmarshalError = "unmarshal error ";
}  // namespace

namespace {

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
    if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    file.root_ = root;
  } catch (const YAML::Exception&) {
    logLine(kUnmarshalError + filename);
  }
  return file;
}

void SettingsFile::logBadValue(const char* key) { logLine(std::string("bad value for setting ") + key); }

bool sysConfig::getConf(const SettingsFile& file) {
  try {
    // Fields are read in order; one of the wrong type stops the rest.
    file.get("http", HttpPort);
    file.get("https", HttpsPort);
  } catch (const YAML::Exception&) {
    logLine(kUnmarshalError + file.filename());
    return false;
  }
  return true;
}

ServerSettings ServerSettings::from(const SettingsFile& file) {
  ServerSettings settings;
  settings.ports.getConf(file);
  file.take("domain", settings.domain);
  file.take("tls_min_version", settings.tlsMinVersion);
  return settings;
}

}  // namespace ostrivo
