/*
 * Finds embedded files and folders by binary search, which relies on the list being sorted by
 * path.
 */
#include "server/embedded.hpp"

#include <algorithm>

namespace ostrivo {

std::optional<std::string_view> embeddedFile(std::string_view path) {
  const auto& files = embeddedFileList();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

bool embeddedFolder(std::string_view path) {
  if (path.empty()) return true;
  std::string prefix(path);
  // The slash keeps "css" from matching a path such as "css2/a". The first entry at or after
  // "css/" then tells whether the folder holds anything.
  prefix += '/';
  const auto& files = embeddedFileList();
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.substr(0, prefix.size()) == prefix;
}

}  // namespace ostrivo
