#include "services/text.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>

namespace ostrivo {

std::string hexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hexLower(std::string_view(reinterpret_cast<char*>(digest), length));
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Parse the magnitude as unsigned so that the lowest value fits too.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string jsonText(const nlohmann::ordered_json& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // These characters occur in JSON text only inside strings, so a plain
  // replacement escapes exactly the string contents.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented) {
  ctx.send(static_cast<http::status>(status), "application/json; charset=utf-8",
           jsonText(value, indented ? 4 : -1));
}

}  // namespace ostrivo
