// The host-name check that decides whether a TLS server name may name a
// certificate file: compared with a plain reading of the rule, and a name
// it accepts is never a path.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "net/tls.hpp"

using namespace ostrivo;

namespace {
// Split at every dot; each label non-empty and of [A-Za-z0-9-].
bool byTheRule(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) || c > 127) {
        if (c != '-') return false;
      }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  bool host = isHostName(name);
  if (host != byTheRule(name)) std::abort();
  if (!host) return 0;
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") std::abort();
  // The name a pair is looked up under stays a host name.
  std::string file = shortenServerName(lower(name));
  if (!isHostName(file)) std::abort();
  return 0;
}
