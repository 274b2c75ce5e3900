// HTTP/3's key of conf.yaml, as a row of the one table the application
// assembles (app/settings_table).
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// `http3`: the HTTPS port's address and port take QUIC too, and answers over
// TCP announce it (Alt-Svc).
std::vector<SettingDeclaration> http3SettingRows();

}  // namespace ostrivo
