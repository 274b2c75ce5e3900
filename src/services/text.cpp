/*
 * Parses strict signed integers, reads the wall clock in milliseconds and sends JSON answers, in
 * functions that share no state.
 */
#include "services/text.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>

namespace ostrivo {

std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    // Only one sign is taken off: "+-5" leaves "-5", which from_chars refuses for an unsigned
    // type.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Parse the magnitude as unsigned so that the lowest value fits too.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The error covers missing digits and overflow; the end check refuses trailing text, as in
  // "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    // 9223372036854775808 has no positive int64 form, so the lowest value is returned directly
    // instead of being negated.
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented) {
  ctx.send(static_cast<http::status>(status), "application/json; charset=utf-8",
           jsonText(value, indented ? 4 : -1));
}

}  // namespace ostrivo
