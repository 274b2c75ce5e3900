/*
 * Fills the values for automatic certificates from the parsed conf.yaml, and declares the same
 * keys as table rows with their kinds and choices. Each key read in from() has a row of the same
 * spelling, so the two lists change together.
 */
#include "acme/settings.hpp"

#include "base/log.hpp"

namespace ostrivo::acme {

std::vector<SettingDeclaration> acmeSettingRows() {
  using enum SettingKind;
  return {
      {"acme", Flag},
      {"acme_email", Text},
      {"acme_directory", Text},
      {"acme_ca_file", Text},
      {"acme_challenge", Choice, {"http-01", "tls-alpn-01", "auto"}},
      {"acme_key_type", Choice, {"ec256", "rsa2048"}},
      {"acme_names", Names},
  };
}

AcmeSettings AcmeSettings::from(const SettingsFile& file) {
  AcmeSettings settings;
  file.take("acme", settings.enabled);
  file.take("acme_email", settings.email);
  file.take("acme_directory", settings.directory);
  file.take("acme_ca_file", settings.caFile);
  // Values outside their choices are refused, and logged, by the settings' declarations.
  file.take("acme_challenge", settings.challenge);
  file.take("acme_key_type", settings.keyType);
  file.take("acme_names", settings.names);
  if (settings.directory.rfind("https://", 0) != 0) {
    logLine("bad value for setting acme_directory");
    settings.directory = AcmeSettings().directory;
  }
  return settings;
}

}  // namespace ostrivo::acme
