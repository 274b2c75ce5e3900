// The read-only file set compiled into the program (templates/ and css/).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrivo {

struct EmbeddedFile {
  std::string_view path;  // "css/page.css", "templates/404.html"
  std::string_view data;
};

// Sorted by path; generated at build time.
const std::vector<EmbeddedFile>& embeddedFileList();

std::optional<std::string_view> embeddedFile(std::string_view path);
// True when path names a folder of the set ("css", "templates").
bool embeddedFolder(std::string_view path);

}  // namespace ostrivo
