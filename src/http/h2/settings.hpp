// HTTP/2's keys of conf.yaml, as rows of the one table the application
// assembles (app/settings_table).
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// `http2`: the HTTPS listener offers "h2"; `http2_max_streams`: streams at
// once on one connection.
std::vector<SettingDeclaration> http2SettingRows();

}  // namespace ostrivo
