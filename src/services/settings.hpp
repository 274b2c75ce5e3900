// The services' settings: database places and passwords, signing keys, seed
// passwords, seeded names and contact texts. Read once from conf.yaml; the
// secrets that conf.yaml does not give come from secrets.yaml, which is made
// at first start with freshly generated values.
#pragma once
#include <string>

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
  std::string siteSeedAdmin, siteSeedTest;        // site login: admin, test
  std::string whisperSeed1, whisperSeed2;         // whisper: admin and log, the two ordinary accounts
  std::string whisperUser1 = "alice", whisperUser2 = "bob";
  std::string whisperPhone = "", whisperEmail = "";
};

// The settings of this run; the first call reads them (and may write
// secrets.yaml), later calls give the same object.
const ServiceSettings& serviceSettings();

// Reads conf (the working directory's conf.yaml) and secretsFile; generates
// the missing secrets into secretsFile. Exposed for tests.
ServiceSettings readServiceSettings(const std::string& conf, const std::string& secretsFile);

}  // namespace ostrivo
