#include "live/settings.hpp"

namespace ostrivo {

std::vector<SettingDeclaration> webSocketSettingRows() { return {{"websocket_ping_period", SettingKind::Seconds}}; }

}  // namespace ostrivo
