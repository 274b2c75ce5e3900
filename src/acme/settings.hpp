// The settings of automatic certificates (ACME), taken from the parsed
// conf.yaml. None is a secret: the account key lives in cert/acme/.
#pragma once
#include <string>
#include <vector>

#include "base/settings.hpp"

namespace ostrivo::acme {

struct AcmeSettings {
  // key `acme`: on means the CA's terms of service are agreed to.
  bool enabled = false;
  // key `acme_email`: the account's contact; empty: none.
  std::string email;
  // key `acme_directory`: the CA's directory URL.
  std::string directory = "https://acme-v02.api.letsencrypt.org/directory";
  // key `acme_ca_file`: a PEM bundle trusted beside the system's store when
  // talking to the CA (an internal CA, a test CA).
  std::string caFile;
  // key `acme_challenge`: "http-01", "tls-alpn-01" or "auto".
  std::string challenge = "auto";
  // key `acme_key_type`: the certificates' key, "ec256" or "rsa2048".
  std::string keyType = "ec256";
  // key `acme_names`: names to certify beside the site directories and
  // the primary domain (hosts that the fallback site answers, say).
  std::vector<std::string> names;

  // Values that cannot be used are logged ("bad value for setting <key>")
  // and leave the default.
  static AcmeSettings from(const SettingsFile& file);
};

// The keys above, as rows of the settings' table (app/settings_table).
std::vector<SettingDeclaration> acmeSettingRows();

}  // namespace ostrivo::acme
