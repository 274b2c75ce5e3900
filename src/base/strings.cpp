/*
 * Handles text as plain bytes, with case rules for ASCII only and no dependence on the locale. The
 * functions keep no state between calls and build on each other: lower() on appendLower(),
 * percentDecode() on hexValue(), base64UrlEncode() on base64Encode(), and nearestName() on
 * editSteps(). The decoders report malformed input through their return value.
 */
#include "base/strings.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ostrivo {

std::string lower(std::string_view text) {
  std::string out;
  appendLower(out, text);
  return out;
}

void appendLower(std::string& out, std::string_view text) {
  // Remembers where the new part starts, so what `out` already held keeps its case.
  std::size_t at = out.size();
  out.append(text);
  // Bytes above 127 pass through unchanged, which leaves UTF-8 sequences whole.
  std::transform(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                 out.begin() + static_cast<std::ptrdiff_t>(at),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal lengths also make the index into b valid in the loop.
  if (a.size() != b.size()) return false;
  auto lowerAscii = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // True at the start and after each dot. In "a..b" the second dot finds it still true, and "a."
  // ends with it true, so both are refused.
  bool labelEmpty = true;
  for (char c : name) {
    if (c == '.') {
      if (labelEmpty) return false;
      labelEmpty = true;
      continue;
    }
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
    labelEmpty = false;
  }
  return !labelEmpty;
}

// Returns a view into the caller's text, which must outlive it. Line breaks are kept.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would never end.
  if (from.empty()) return;
  // Going on behind the inserted text lets "a" be replaced by "aa" without matching its own
  // result.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// An empty `from` matches at 0, which puts `to` in front of the text.
void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexLower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index. Byte 0xA7 gives "a7".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skipping the digits decodes one level only: "%2525" becomes "%25", and a plus from "%2B"
      // stays a plus.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // The block encoder takes any length; it writes a final NUL, which the
  // string's own terminator absorbs.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// When it returns false, `out` may hold the bytes decoded up to the bad character.
bool base64UrlDecode(std::string_view text, std::string& out) {
  out.clear();
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    // At most 12 low bits are still needed here, so older ones may shift out at the top.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // "QQ" is 16 and 16: the buffer holds 1040, 4 of 12 bits remain, and 1040 >> 4 is 65, an
      // "A".
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return true;
}

namespace {

// Steps from a to b: insertions, deletions, substitutions and swaps of two
// neighbouring letters (the optimal string alignment distance).
std::size_t editSteps(std::string_view a, std::string_view b) {
  // d[i][j] is the number of steps from the first i letters of a to the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // In order: drop a letter of a, insert one of b, or keep or substitute.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap as one step, so "prot" to "port" costs 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearestName(std::string_view typed, const std::vector<std::string>& names) {
  std::string nearest;
  // The strict comparison below turns 3 into a limit of two steps and keeps the earlier name on a
  // tie.
  std::size_t best = 3;
  for (const std::string& name : names) {
    // Only the typed text is lowered, so names are expected in lower case.
    std::size_t steps = editSteps(lower(typed), name);
    // A four-letter name allows one step, since 2 * 2 is not below 4.
    if (steps < best && steps * 2 < name.size()) {
      best = steps;
      nearest = name;
    }
  }
  return nearest;
}

}  // namespace ostrivo
