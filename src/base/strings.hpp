// Text helpers and codecs used all over the program: case and blanks,
// replacing, decimal numbers, hexadecimal, percent-decoding and base64.
#pragma once
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrivo {

std::string lower(std::string_view text);
// The same, appended to `out` (no string of its own).
void appendLower(std::string& out, std::string_view text);

// Equal but for the case of ASCII letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Without the blanks and tabs at both ends.
std::string_view trim(std::string_view text);

// A host name as DNS writes it: ASCII letters, digits, hyphens and dots,
// 1 to 253 characters, no empty label (so no leading, trailing or doubled
// dot). Nothing else, so such a name is never a path.
bool isHostName(std::string_view name);

// Replaces every occurrence of `from` (not empty) from left to right; the
// replacement itself is not searched again.
void replaceAll(std::string& text, std::string_view from, std::string_view to);
// Replaces the first occurrence; leaves the text alone when it is absent.
void replaceFirst(std::string& text, std::string_view from, std::string_view to);

// printf into a std::string.
template <class... Values>
std::string formatText(const char* pattern, Values... values) {
  int n = std::snprintf(nullptr, 0, pattern, values...);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, pattern, values...);
  return out;
}

// A decimal integer: digits only, after one leading "+" or "-" when Int is
// signed; nullopt for anything else and for values outside [lo, hi].
template <class Int>
std::optional<Int> parseDecimal(std::string_view text, Int lo = std::numeric_limits<Int>::min(),
                                Int hi = std::numeric_limits<Int>::max()) {
  static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
  bool negative = false;
  if (std::is_signed_v<Int> && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Any magnitude past 2^64 is out of every range: stop counting there.
  unsigned __int128 magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (value < static_cast<__int128>(lo) || value > static_cast<__int128>(hi)) return std::nullopt;
  return static_cast<Int>(value);
}

// The value of one hexadecimal digit, or -1.
int hexValue(char c);
// Two lower-case hexadecimal digits per byte.
std::string hexLower(std::string_view bytes);

// Percent-decoding; nullopt for a broken escape. plusIsSpace for query values.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The name of names nearest to a mistyped one (a letter missing, extra,
// wrong or two swapped count one step each), when it is at most two steps
// away and less than half its length; empty otherwise.
std::string nearestName(std::string_view typed, const std::vector<std::string>& names);

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// The URL-safe alphabet without padding, as tokens use it.
std::string base64UrlEncode(std::string_view bytes);
// False for a character outside the URL-safe alphabet or an impossible length.
bool base64UrlDecode(std::string_view text, std::string& out);

}  // namespace ostrivo
