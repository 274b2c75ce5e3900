// The push channel's keys of conf.yaml, as rows of the one table the
// application assembles (app/settings_table).
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// `websocket_ping_period`: see PingTimings (hub_client.hpp).
std::vector<SettingDeclaration> webSocketSettingRows();

}  // namespace ostrivo
