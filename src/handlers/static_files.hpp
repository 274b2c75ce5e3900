// Static file answers the way a standard file server gives them: content
// type, Last-Modified and ETag with conditional requests, byte ranges, HEAD,
// and the content codings of content_coding.hpp.
#pragma once
#include "http/context.hpp"
#include "http/router.hpp"

#include <ctime>
#include <string>
#include <string_view>

namespace ostrivo {

// True when one element of the slash-separated path is "..".
bool hasDotDotElement(std::string_view path);

// Answers with the file at fsPath; false (nothing answered) when it is not a
// readable regular file.
bool serveFile(Context& ctx, const std::string& fsPath);
// Answers with a file of the compiled-in set in the best coding the client
// accepts, with its entity tag.
struct EmbeddedFile;
void serveEmbeddedFile(Context& ctx, const EmbeddedFile& file);
// GET/HEAD below /fixed: the embedded css/ tree.
void serveEmbedded(Context& ctx);

// A mount: the request path must start with prefix (byte for byte, no
// separator needed after it); the rest names a file below directory.
Middleware makeStaticMount(std::string prefix, std::string directory);

}  // namespace ostrivo
