#include "net/settings.hpp"

namespace ostrivo {

bool ListenPorts::readFrom(const SettingsFile& file) {
  try {
    // Fields are read in order; one of the wrong type stops the rest.
    file.get("http", httpPort);
    file.get("https", httpsPort);
  } catch (const YAML::Exception&) {
    logUnmarshalError(file.filename());
    return false;
  }
  return true;
}

}  // namespace ostrivo
