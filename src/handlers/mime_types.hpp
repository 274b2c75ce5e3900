// Content types of files: by the name's extension, and sniffed from the
// first bytes when the extension says nothing.
#pragma once
#include <string_view>

namespace ostrivo {

// Content type by the file name's extension, or "" when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// Content type from the first bytes of a file.
std::string_view sniffContentType(std::string_view head);

}  // namespace ostrivo
