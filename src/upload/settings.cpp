/*
 * Declares the two upload reserve keys, reads them over the defaults and computes the reserve in
 * bytes.
 */
#include "upload/settings.hpp"

#include <algorithm>

namespace ostrivo {

std::vector<SettingDeclaration> uploadSettingRows() {
  using enum SettingKind;
  return {
      {"upload_reserve_mib", Count},
      {"upload_reserve_percent", Count, {}, 99},
  };
}

UploadReserve UploadReserve::from(const SettingsFile& file) {
  UploadReserve reserve;
  file.take("upload_reserve_mib", reserve.mib);
  file.take("upload_reserve_percent", reserve.percent);
  return reserve;
}

std::uint64_t UploadReserve::bytesOf(std::uint64_t totalBytes) const {
  constexpr std::uint64_t kMib = 1 << 20;
  // Saturates instead of wrapping around for a huge setting.
  std::uint64_t fixed = mib > UINT64_MAX / kMib ? UINT64_MAX : mib * kMib;
  // Dividing first avoids overflow; 250 bytes at 5 % give 10.
  return std::max(fixed, totalBytes / 100 * percent);
}

}  // namespace ostrivo
