/*
 * Finds a content type from a file's name or from its leading bytes. The name route lowers the
 * last extension and looks it up in a hash table built once from a constant list; an empty view
 * means no match. The byte route does not use that table: it tests signatures first, then decides
 * between text and binary by the control bytes it meets. The views returned point at string
 * literals, so they stay valid for the whole run.
 */
#include "handlers/mime_types.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/strings.hpp"

namespace ostrivo {

namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Extensions must stand here in lower case with their dot, since the name is lowered before the
// lookup. Of two entries with the same extension the first wins, as emplace keeps the existing
// key.
constexpr std::array kTypes{
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".htm", "text/html; charset=utf-8"},
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".mjs", "text/javascript; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".txt", "text/plain; charset=utf-8"},
    ExtensionType{".xml", "text/xml; charset=utf-8"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".jpeg", "image/jpeg"},
    ExtensionType{".gif", "image/gif"},
    ExtensionType{".webp", "image/webp"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".ico", "image/vnd.microsoft.icon"},
    ExtensionType{".avif", "image/avif"},
    ExtensionType{".pdf", "application/pdf"},
    ExtensionType{".zip", "application/zip"},
    ExtensionType{".gz", "application/gzip"},
    ExtensionType{".apk", "application/vnd.android.package-archive"},
    ExtensionType{".wasm", "application/wasm"},
    ExtensionType{".mp4", "video/mp4"},
    ExtensionType{".webm", "video/webm"},
    ExtensionType{".m3u8", "application/vnd.apple.mpegurl"},
    ExtensionType{".ts", "video/mp2t"},
    ExtensionType{".mp3", "audio/mpeg"},
    ExtensionType{".woff", "font/woff"},
    ExtensionType{".woff2", "font/woff2"},
    ExtensionType{".ttf", "font/ttf"},
};

// The longest extension the table knows, dot included.
constexpr std::size_t kLongestExtension = [] {
  std::size_t longest = 0;
  // With ".woff2" as the longest entry this gives 6; it follows the table when a longer one is
  // added.
  for (const auto& entry : kTypes) longest = std::max(longest, entry.extension.size());
  return longest;
}();

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
  // "a.tar.gz" goes on with ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  // Every file answer looks its type up: by a hash of the extension in
  // lower case (short enough for the string's own buffer: no allocation).
  static const auto byExtension = [] {
    std::unordered_map<std::string_view, std::string_view> table;
    for (const auto& entry : kTypes) table.emplace(entry.extension, entry.type);
    return table;
  }();
  std::string_view extension = name.substr(dot);
  // Tested before lowering, so a name with a very long tail is turned away without copying it.
  if (extension.size() > kLongestExtension) return {};
  std::string lowered;
  appendLower(lowered, extension);
  auto found = byExtension.find(lowered);
  return found == byExtension.end() ? std::string_view() : found->second;
}

std::string_view sniffContentType(std::string_view head) {
  // Only the HTML tests skip leading blanks; the signatures below are compared from the very first
  // byte.
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\r' || trimmed[0] == '\n'))
    trimmed.remove_prefix(1);
  auto startsNoCase = [&](std::string_view p) { return equalsIgnoringCase(trimmed.substr(0, p.size()), p); };
  if (startsNoCase("<!doctype html") || startsNoCase("<html") || startsNoCase("<head") || startsNoCase("<body"))
    return "text/html; charset=utf-8";
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (head.substr(0, 4) == "GIF8") return "image/gif";
  if (head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 4) == "PK\x03\x04") return "application/zip";
  // Bytes from 0x80 up count as text, so UTF-8 passes. The unsigned type matters: as signed char
  // they would be negative and fall below 0x20. An empty head ends as plain text.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace ostrivo
