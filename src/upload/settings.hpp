// The upload's keys of conf.yaml, as rows of the one table the application
// assembles (app/settings_table): the free space uploads leave on the
// upload directory's file system for the rest of the system.
#pragma once
#include <cstdint>
#include <vector>

#include "base/settings.hpp"

namespace ostrivo {

// The reserve is the larger of the two: `upload_reserve_mib` MiB and
// `upload_reserve_percent` % of the file system's size.
struct UploadReserve {
  std::uint64_t mib = 1024;
  std::uint64_t percent = 5;
  static UploadReserve from(const SettingsFile& file);
  // In bytes, for a file system of `totalBytes`.
  std::uint64_t bytesOf(std::uint64_t totalBytes) const;
};

std::vector<SettingDeclaration> uploadSettingRows();

}  // namespace ostrivo
