/*
 * Reads one YAML file through two independent readers, each loading and parsing the text for
 * itself. The port reader logs a failure and returns false; the settings reader stays silent and
 * hands back defaults for what it could not read.
 */
#include "server/config.hpp"

#include <yaml-cpp/yaml.h>


#include "platform/files.hpp"
#include "server/log.hpp"

namespace ostrivo {

bool sysConfig::getConf(const std::string& filename) {
  std::string text;
  if (!readFile(filename, text)) {
    logLine("read error " + filename);
    return false;
  }
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file parses to a null node: that counts as success and leaves the defaults.
    if (!root.IsDefined() || root.IsNull()) return true;
    if (!root.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    // Fields are read in order; one of the wrong type stops the rest.
    if (root["http"]) HttpPort = root["http"].as<long long>();
    // When this value is not a number the result is false, yet a port already read from "http"
    // stays changed.
    if (root["https"]) HttpsPort = root["https"].as<long long>();
  } catch (const YAML::Exception&) {
    logLine("unmarshal error " + filename);
    return false;
  }
  return true;
}

Settings Settings::read(const std::string& filename) {
  Settings settings;
  std::string text;
  if (!readFile(filename, text)) return settings;
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return settings;
    if (root["domain"]) settings.domain = root["domain"].as<std::string>();
    // yaml-cpp keeps scalars as text, so an unquoted 1.2 arrives as "1.2".
    if (root["tls_min_version"]) settings.tlsMinVersion = root["tls_min_version"].as<std::string>();
  } catch (const YAML::Exception&) {
    // The port reader has already logged the broken file.
  }
  return settings;
}

}  // namespace ostrivo
