/*
 * Joins the rows that each layer declares for its own keys into one list, built at the first call
 * and shared by all later ones. A layer's rows reach the table only through its entry in the list
 * of groups.
 */
#include "app/settings_table.hpp"

#include "acme/settings.hpp"
#include "base/worker_pool.hpp"
#include "handlers/https_policy.hpp"
#include "http/access_log.hpp"
#include "http/client_address.hpp"
#include "http/h2/settings.hpp"
#include "http/h3/settings.hpp"
#include "live/settings.hpp"
#include "net/settings.hpp"
#include "pages/settings.hpp"
#include "services/settings.hpp"
#include "upload/settings.hpp"

namespace ostrivo {

const std::vector<SettingDeclaration>& settingTable() {
  // A local static is initialised once, even when several threads make the first call together.
  // The vector is const and lives until the program ends, so callers may keep the reference.
  static const std::vector<SettingDeclaration> table = [] {
    // The order is the README's: problems and --check's report follow it.
    const std::vector<SettingDeclaration> groups[] = {
        listenerSettingRows(),  // ports, TLS, connection limits
        httpsPolicySettingRows(),
        accessLogSettingRows(),
        proxyProtocolSettingRows(),
        trustedProxySettingRows(),
        http2SettingRows(),
        http3SettingRows(),
        webSocketSettingRows(),
        serviceSettingRows(),  // databases, whisper accounts
        statusListenSettingRows(),
        contentCacheSettingRows(),
        uploadSettingRows(),  // the free-space reserve
        workerPoolSettingRows(),
        networkLoopSettingRows(),
        livePreviewSettingRows(),
        acme::acmeSettingRows(),
        serviceSecretSettingRows(),  // signing keys, seed passwords
    };
    std::vector<SettingDeclaration> all;
    // Appending keeps both orders, that of the groups and that of the rows within each: the last
    // ACME row is followed directly by the first row of the service secrets.
    for (const std::vector<SettingDeclaration>& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
  }();
  return table;
}

}  // namespace ostrivo
