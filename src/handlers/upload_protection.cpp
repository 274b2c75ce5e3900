/*
 * Compares whole path elements, so "uploads/x" is outside, and sets the response headers for files
 * from the directory.
 */
#include "handlers/upload_protection.hpp"

namespace ostrivo {

bool inUploadDirectory(std::string_view relativePath) {
  std::size_t start = 0;
  // After a trailing slash start equals the size: one last empty element is read, then the loop
  // ends.
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relativePath.size();
    std::string_view element = relativePath.substr(start, end - start);
    // The first element that names something decides.
    if (!element.empty() && element != ".") return element == kUploadDirectory;
    start = end + 1;
  }
  return false;
}

void addUploadProtections(Response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy", "sandbox");
}

}  // namespace ostrivo
