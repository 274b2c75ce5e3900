// The services' settings: database places and passwords, signing keys, seed
// passwords, seeded names and contact texts, taken from the parsed conf.yaml;
// the secrets that conf.yaml does not give come from secrets.yaml, which is
// made at first start with freshly generated values.
#pragma once
#include <string>
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

struct DbSettings {
  std::string host = "localhost";
  unsigned port = 3306;
  std::string user = "root";
};

struct ServiceSettings {
  DbSettings db;
  std::string domain;  // the primary domain: issuer of site-login tokens
  std::string myauthDatabase = "myauth";
  std::string quarnDatabase = "quarn";
  std::string whisperDatabase = "whisper";
  std::string myauthPassword, quarnPassword, whisperPassword1, whisperPassword2;
  std::string siteTokenKey, whisperTokenKey;
  std::string siteSeedAdmin, siteSeedTest;  // site login: admin, test
  std::string whisperSeed1, whisperSeed2;   // whisper: admin and log, the two ordinary accounts
  std::string whisperUser1 = "alice", whisperUser2 = "bob";
  std::string whisperPhone = "", whisperEmail = "";
  // key `whisper_sweep`: whether this instance runs the whisper expiry
  // sweep; of several instances on one database one is enough.
  bool whisperSweep = true;
};

// The services' keys as rows of the settings' table (app/settings_table):
// the databases' places, names and passwords and the whisper accounts' keys;
// and apart, since the table lists them last, the secrets (signing keys and
// seed passwords), which secrets.yaml may give too.
std::vector<SettingDeclaration> serviceSettingRows();
std::vector<SettingDeclaration> serviceSecretSettingRows();

// The services' keys of conf alone, secrets included when conf gives them;
// nothing is read from or written to a secrets file.
ServiceSettings takeServiceSettings(const SettingsFile& conf, const std::string& domain);

// Takes the services' keys from conf and the secrets it lacks from
// secretsFile, generating the missing ones into secretsFile; domain is the
// primary domain of the server's settings.
ServiceSettings readServiceSettings(const SettingsFile& conf, const std::string& domain,
                                    const std::string& secretsFile);

// Sets the settings of this run, once at start before any service runs.
void setServiceSettings(ServiceSettings settings);
const ServiceSettings& serviceSettings();

}  // namespace ostrivo
