// The pages' keys of conf.yaml, as rows of the one table the application
// assembles (app/settings_table).
#pragma once
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// `content_cache` and `content_cache_mib`: the content snapshot the pages
// are read from, whose bound the page cache takes a quarter of.
std::vector<SettingDeclaration> contentCacheSettingRows();
// `live_preview`: generated pages reload themselves (live_preview.hpp).
std::vector<SettingDeclaration> livePreviewSettingRows();

}  // namespace ostrivo
