// JSON text written for browsers from values that carry outside text (file
// names, chain status fields, form input): any bytes, valid UTF-8 or not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_text.hpp"
#include "live/drell.hpp"
#include "live/hub.hpp"

using namespace ostrivo;

namespace {
void check(const std::string& text) {
  // Nothing that could close a script element or start markup is left.
  if (text.find_first_of("<>&") != std::string::npos) std::abort();
  // The text is valid JSON again.
  if (!nlohmann::json::accept(text)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = in.ConsumeRandomLengthString(100);
  std::string b = in.ConsumeRandomLengthString(100);
  std::int64_t n = in.ConsumeIntegral<std::int64_t>();
  std::uint32_t u = in.ConsumeIntegral<std::uint32_t>();
  std::string rest = in.ConsumeRemainingBytesAsString();

  nlohmann::ordered_json ordered;
  ordered[a] = b;
  ordered["n"] = n;
  ordered["list"] = nlohmann::ordered_json::array({rest, u});
  check(jsonText(ordered));
  nlohmann::json sorted = {{b, a}, {"rest", rest}};
  check(jsonText(sorted, 2));

  // Parsed JSON from outside written again.
  nlohmann::json parsed = nlohmann::json::parse(rest, nullptr, false);
  if (!parsed.is_discarded()) check(jsonText(parsed));

  DrellChainRecord record{a, std::vector<DrellBlockInfo>{{b, u, n, rest, u, a}}};
  std::string message = makeJson(record);
  if (message.empty()) std::abort();
  check(message);
  check(makeJson(InfoTick{rest, n}));
  return 0;
}
