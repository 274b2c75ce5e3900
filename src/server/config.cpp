#include "server/config.hpp"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "server/log.hpp"

namespace ostrivo {

namespace {
std::optional<std::string> readWholeFile(const std::string& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}
}  // namespace

bool sysConfig::getConf(const std::string& filename) {
  auto text = readWholeFile(filename);
  if (!text) {
    logLine("read error " + filename);
    return false;
  }
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsDefined() || root.IsNull()) return true;
    if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    // Fields are read in order; one of the wrong type stops the rest.
    if (root["http"]) HttpPort = root["http"].as<long long>();
    if (root["https"]) HttpsPort = root["https"].as<long long>();
  } catch (const YAML::Exception&) {
    logLine("unmarshal error " + filename);
    return false;
  }
  return true;
}

Settings Settings::read(const std::string& filename) {
  Settings settings;
  auto text = readWholeFile(filename);
  if (!text) return settings;
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsMap()) return settings;
    if (root["domain"]) settings.domain = root["domain"].as<std::string>();
    if (root["tls_min_version"]) settings.tlsMinVersion = root["tls_min_version"].as<std::string>();
  } catch (const YAML::Exception&) {
    // The port reader has already logged the broken file.
  }
  return settings;
}

}  // namespace ostrivo
