// The transport's keys of conf.yaml: where the server listens.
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

}  // namespace ostrivo
