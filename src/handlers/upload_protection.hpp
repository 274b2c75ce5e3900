// The upload directory holds whatever anyone sent, and every host shares it:
// nothing in it is ever answered as a page of the sites, and every file
// answered from it carries the headers that keep it from running script in
// a site's origin.
#pragma once
#include <string_view>

#include "http/message.hpp"

namespace ostrivo {

// The upload directory, relative to the working directory.
inline constexpr std::string_view kUploadDirectory = "upload";

// True when a path relative to the working directory names the upload
// directory or lies beneath it. Elements are split at "/" and "\"; empty
// and "." elements are skipped, so "./upload//x" counts as well.
bool inUploadDirectory(std::string_view relativePath);

// X-Content-Type-Options: nosniff and Content-Security-Policy: sandbox.
void addUploadProtections(Response& res);

}  // namespace ostrivo
