/*
 * Builds the rows anew on each call, pairing a key with its kind: Count for content_cache_mib,
 * Flag otherwise.
 */
#include "pages/settings.hpp"

namespace ostrivo {

std::vector<SettingDeclaration> contentCacheSettingRows() {
  using enum SettingKind;
  return {
      {"content_cache", Flag},
      {"content_cache_mib", Count},
  };
}

std::vector<SettingDeclaration> livePreviewSettingRows() { return {{"live_preview", SettingKind::Flag}}; }

}  // namespace ostrivo
