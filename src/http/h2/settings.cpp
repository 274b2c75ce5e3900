/*
 * Builds the HTTP/2 setting rows as a new vector on each call.
 */
#include "http/h2/settings.hpp"

namespace ostrivo {

std::vector<SettingDeclaration> http2SettingRows() {
  using enum SettingKind;
  return {
      {"http2", Flag},
      {"http2_max_streams", Count, {}, 10000},
  };
}

}  // namespace ostrivo
