// conf.yaml of the working directory: the two ports, plus the project's
// further settings (the port reader itself ignores every other key).
#pragma once
#include <optional>
#include <string>

namespace ostrivo {

struct sysConfig {
  long long HttpPort = 80;
  long long HttpsPort = 443;
  // Keys present replace the field; absent keys leave it. Logs "read error
  // conf.yaml" or "unmarshal error conf.yaml"; returns false on either.
  bool getConf(const std::string& filename);
};

// Further settings, also read from conf.yaml; none is a secret.
struct Settings {
  std::string domain = "localhost";    // key `domain`: names the default certificate pair
  std::string tlsMinVersion = "1.2";   // key `tls_min_version`: "1.0" to "1.3"
  static Settings read(const std::string& filename);
};

}  // namespace ostrivo
