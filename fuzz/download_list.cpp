// File names of a download directory (uploaded by whoever may write there):
// dated names, description keys, icons, and the size text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pages/download_list.hpp"

using namespace ostrivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::int64_t bytes = in.ConsumeIntegral<std::int64_t>();
  std::string name = in.ConsumeRemainingBytesAsString();

  std::string family, code;
  if (datedName(name, family, code)) {
    if (code.size() != 6 || family.size() + 7 != name.size()) std::abort();
  }
  for (const std::string& key : descriptionKeys(name))
    if (key.size() > name.size()) std::abort();
  downloadIcons(name);
  if (fileSizeText(bytes).empty()) std::abort();
  return 0;
}
