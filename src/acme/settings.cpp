#include "acme/settings.hpp"

#include "server/log.hpp"

namespace ostrivo::acme {

namespace {

// Keeps `field` unless the value is one of `allowed`.
void takeChoice(const SettingsFile& file, const char* key, std::string& field,
                std::initializer_list<const char*> allowed) {
  std::string value;
  if (!file.take(key, value)) return;
  for (const char* choice : allowed)
    if (value == choice) {
      field = value;
      return;
    }
  logLine(std::string("bad value for setting ") + key);
}

}  // namespace

AcmeSettings AcmeSettings::from(const SettingsFile& file) {
  AcmeSettings settings;
  file.take("acme", settings.enabled);
  file.take("acme_email", settings.email);
  file.take("acme_directory", settings.directory);
  file.take("acme_ca_file", settings.caFile);
  takeChoice(file, "acme_challenge", settings.challenge, {"http-01", "tls-alpn-01", "auto"});
  takeChoice(file, "acme_key_type", settings.keyType, {"ec256", "rsa2048"});
  file.take("acme_names", settings.names);
  if (settings.directory.rfind("https://", 0) != 0) {
    logLine("bad value for setting acme_directory");
    settings.directory = AcmeSettings().directory;
  }
  return settings;
}

}  // namespace ostrivo::acme
