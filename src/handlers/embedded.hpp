// The read-only file set compiled into the program (templates/ and css/).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/content_coding.hpp"

namespace ostrivo {

struct EmbeddedFile {
  std::string_view path;  // "css/page.css", "templates/404.html"
  std::string_view data;
  // Compressed at build time; empty when that form is not smaller (or the
  // file is not of a text type).
  std::string_view gzip;
  std::string_view brotli;
};

// Sorted by path; generated at build time.
const std::vector<EmbeddedFile>& embeddedFileList();

const EmbeddedFile* findEmbeddedFile(std::string_view path);
std::optional<std::string_view> embeddedFile(std::string_view path);
// True when path names a folder of the set ("css", "templates").
bool embeddedFolder(std::string_view path);

// The bytes of one coding of a file; empty when the set does not hold it.
std::string_view embeddedCoded(const EmbeddedFile& file, Coding coding);
// Its strong entity tag, from the SHA-256 of the file's content: the same in
// every build that does not change the file.
std::string embeddedEntityTag(const EmbeddedFile& file, Coding coding);

}  // namespace ostrivo
