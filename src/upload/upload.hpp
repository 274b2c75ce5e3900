// POST /upload: one file per request, stored under upload/<H>/<name> while
// the body arrives, and answered with a small JSON object.
#pragma once
#include <cstdint>
#include <string>

#include "http/context.hpp"
#include "http/router.hpp"
#include "upload/settings.hpp"

namespace ostrivo {

// The route's handler; the route streams its body (Body::Streamed).
void upload(Context& ctx);

// The free space uploads leave on the upload directory's file system; set
// at start. An upload that would go below it is answered 507 and leaves
// nothing behind.
void setUploadReserve(const UploadReserve& reserve);

// Replaces ' " / \ | and blank by "_"; the length stays the same.
std::string checkFileName(std::string name);

// SHA-256 of "%d-%s" (milliseconds, cleaned name) as 64 lower-case hex digits.
std::string uploadDirectoryName(std::int64_t milliseconds, const std::string& cleanedName);

}  // namespace ostrivo
