// The one table of conf.yaml's keys (and secrets.yaml's): each layer's rows,
// assembled in the README's order. main() hands it to the settings'
// mechanism (useSettingDeclarations) before anything is read, so the server
// and --check judge by the same table.
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

const std::vector<SettingDeclaration>& settingTable();

}  // namespace ostrivo
