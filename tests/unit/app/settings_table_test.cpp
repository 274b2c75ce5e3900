// The settings' table as the application assembles it from each layer's
// rows. Every test of this program judges settings by it, as the server does.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/settings_table.hpp"
#include "base/settings.hpp"

using namespace ostrivo;

namespace {

class HandOverSettingTable : public testing::Environment {
 public:
  void SetUp() override { useSettingDeclarations(settingTable()); }
};

const testing::Environment* const kSettingTable = testing::AddGlobalTestEnvironment(new HandOverSettingTable);

}  // namespace

// The README's order: problems, --check's report and the nearest key of a
// misspelt one follow it.
TEST(SettingTable, EveryLayersKeysOnceInTheReadmesOrder) {
  const std::vector<std::string> readmeOrder = {
      "http", "https", "domain", "tls_min_version", "header_timeout", "idle_timeout", "body_timeout",
      "send_timeout", "tls_handshake_timeout", "max_connections", "client_max_connections",
      "client_max_websockets", "client_max_event_streams", "client_max_file_streams", "min_transfer_rate",
      "min_transfer_window", "https_redirect", "hsts", "hsts_subdomains", "hsts_preload", "access_log",
      "access_log_format", "proxy_protocol", "trusted_proxies", "http2", "http2_max_streams", "http3", "websocket_ping_period",
      "db_host",
      "db_port", "db_user", "db_password_myauth", "db_password_quarn", "db_password_whisper",
      "db_password_whisper2", "db_name_myauth", "db_name_quarn", "db_name_whisper", "whisper_user1",
      "whisper_user2", "whisper_phone", "whisper_email", "whisper_sweep", "status_listen", "content_cache",
      "content_cache_mib", "upload_reserve_mib", "upload_reserve_percent", "worker_threads", "net_threads", "live_preview", "acme", "acme_email",
      "acme_directory", "acme_ca_file", "acme_challenge", "acme_key_type", "acme_names", "site_token_key",
      "whisper_token_key", "site_seed_password_admin", "site_seed_password_test", "whisper_seed_password1",
      "whisper_seed_password2"};
  std::vector<std::string> keys;
  for (const SettingDeclaration& row : settingTable()) keys.push_back(row.key);
  EXPECT_EQ(keys, readmeOrder);
  EXPECT_EQ(&settingDeclarations(), &settingTable());
}

// The address form is the transport's: its row brings the check.
TEST(SettingTable, TheStatusAddressIsJudgedByTheRowsOwnCheck) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {{"\"127.0.0.1:9145\"", true}, {"\"[::1]:9145\"", true}, {"\":9145\"", true}, {"\"\"", true},
               {"nonsense", false},          {"\"127.0.0.1:0\"", false}, {"\"host name:80\"", false}};
  for (const Case& c : cases) {
    SettingsFile file = SettingsFile::parse(std::string("status_listen: ") + c.value + "\n");
    EXPECT_EQ(file.problems().empty(), c.allowed) << c.value;
  }
}
