/*
 * Returns a new one-row list that declares `http3` as a flag.
 */
#include "http/h3/settings.hpp"

namespace ostrivo {

std::vector<SettingDeclaration> http3SettingRows() {
  using enum SettingKind;
  return {
      {"http3", Flag},
  };
}

}  // namespace ostrivo
