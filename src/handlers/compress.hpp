// The two content codings a browser understands besides identity: gzip
// (zlib) and brotli. Plain functions on bytes, used by the server on the fly
// and by the build when it compresses the compiled-in files.
#pragma once
#include <string>
#include <string_view>

namespace ostrivo {

// gzip member with no name and a zero time stamp, so equal input gives equal
// bytes. level 1 (fast) to 9 (small).
std::string gzipCompress(std::string_view data, int level);
// quality 0 (fast) to 11 (small); window 22 bits (the encoder's default).
std::string brotliCompress(std::string_view data, int quality);

}  // namespace ostrivo
