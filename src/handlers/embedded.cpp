/*
 * Looks up files of the compiled-in set and gives out their coded bytes and entity tags. The
 * lookups are binary searches by path, so they hold only while the list stays sorted. A found file
 * is a pointer into that list, not a copy, and the tag code relies on this to turn the address
 * back into an index.
 */
#include "handlers/embedded.hpp"

#include <algorithm>

#include "base/digest.hpp"

namespace ostrivo {

const EmbeddedFile* findEmbeddedFile(std::string_view path) {
  const auto& files = embeddedFileList();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string_view> embeddedFile(std::string_view path) {
  const EmbeddedFile* file = findEmbeddedFile(path);
  if (!file) return std::nullopt;
  return file->data;
}

bool embeddedFolder(std::string_view path) {
  if (path.empty()) return true;
  std::string prefix(path);
  prefix += '/';
  const auto& files = embeddedFileList();
  // The added slash keeps "cs" from matching "css/page.css". The first path not below "css/" lies
  // in that folder if anything does.
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.substr(0, prefix.size()) == prefix;
}

std::string_view embeddedCoded(const EmbeddedFile& file, Coding coding) {
  switch (coding) {
    case Coding::Gzip: return file.gzip;
    case Coding::Brotli: return file.brotli;
    default: return file.data;
  }
}

std::string embeddedEntityTag(const EmbeddedFile& file, Coding coding) {
  // Digests of the whole set, made once on first use (a few milliseconds).
  static const std::vector<std::string> digests = [] {
    std::vector<std::string> all;
    for (const EmbeddedFile& f : embeddedFileList()) all.push_back(sha256Hex(f.data).substr(0, kEntityTagDigits));
    return all;
  }();
  const auto& files = embeddedFileList();
  // The file must be an element of the list itself: a copy has an unrelated address. The digests
  // stand in list order.
  std::size_t index = static_cast<std::size_t>(&file - files.data());
  return codedEntityTag(digests.at(index), coding);
}

}  // namespace ostrivo
