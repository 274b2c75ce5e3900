// The chain status file that another program writes: single lines, the last
// lines of a file read from its end, and the whole record rebuilt from it.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "live/drell.hpp"

#include "temp_file.hpp"

using namespace ostrivo;


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzzTempFile("chain");
  FuzzedDataProvider in(data, size);
  int index = in.ConsumeIntegralInRange<int>(-2, 80);
  std::string text = in.ConsumeRemainingBytesAsString();

  DrellChainRecord record;
  parseChainLine(text, record);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    parseChainLine(text.substr(start, end - start), record);
    start = end + 1;
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string line = lastLineOf(path, index).first;
  if (line.size() > text.size()) std::abort();
  loadChainStatus(path);
  chainStatusMessage();
  return 0;
}
