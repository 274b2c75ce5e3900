// Content types by extension and by a file's first bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "handlers/mime_types.hpp"

using namespace ostrivo;

// Checks the two ways to a content type: the last extension of a name, and the first bytes of a
// file. An empty result from the extension means that the name gives no answer, while the rows for
// unrecognised bytes end in plain text or octet-stream. A second test runs each known extension
// through several spellings and near misses.
TEST(MimeTypes, ByExtensionThenByTheFirstBytes) {
  struct Case {
    const char* name;
    const char* type;  // "" when the extension says nothing
  } byName[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"a/b.c/app.Js", "text/javascript; charset=utf-8"},
      {"backup.tar.gz", "application/gzip"},
      {"clip.ts", "video/mp2t"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"dir.d/README", ""},  // the dot belongs to a directory
      {"archive.tgz", ""},   // unknown
      {"html", ""},          // no dot at all
      {"note.txt.bak", ""},  // only the last extension counts
  };
  for (const Case& c : byName) EXPECT_EQ(contentTypeByExtension(c.name), c.type) << c.name;

  struct Sniff {
    // A std::string, not a C string, because two rows contain NUL bytes. Their explicit lengths,
    // 10 and 18, keep what follows the first NUL.
    std::string head;
    const char* type;
  } byBytes[] = {
      {" \r\n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<BODY>text", "text/html; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF1234WEBPVP8", "image/webp"},
      {"RIFF1234WAVEfmt", "text/plain; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04", "application/zip"},
      {"plain words\r\n\ttabbed\f\x1b[0m", "text/plain; charset=utf-8"},
      {std::string("text with a \0 byte", 18), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  // RIFF alone does not make a picture: WEBP must follow after four more bytes, and the WAVE row
  // falls through to text. Tabs, line ends, form feed and escape still pass as text, whereas one
  // NUL makes the content binary.
  for (const Sniff& c : byBytes) EXPECT_EQ(sniffContentType(c.head), c.type) << c.head;
}

TEST(MimeTypes, EveryKnownExtensionInAnyCaseAndNothingNearIt) {
  const std::pair<const char*, const char*> known[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"apk", "application/vnd.android.package-archive"},
      {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},
      {"mp3", "audio/mpeg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  for (const auto& [extension, type] : known) {
    std::string ext = extension;
    std::string upper = ext, mixed = ext;
    // For "html" this makes "HTML" and "HtMl", raising the letters at even positions. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (std::size_t i = 0; i < ext.size(); ++i) {
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[i])));
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    // The last name is the extension with nothing before its dot, so ".html" counts as HTML too.
    for (const std::string& name : {"f." + ext, "dir/F." + upper, "a.b/c." + mixed, "." + ext})
      EXPECT_EQ(contentTypeByExtension(name), type) << name;
    // One letter more or less, or the extension without its dot, is not it.
    for (const std::string& name : {"f." + ext + "x", "f.x" + ext, "f." + ext.substr(1), "f" + ext, ext + "/f"}) {
      // A near miss can itself be a known extension: "mjs" without its first letter is "js". Such
      // a name is let through here, since its own row covers it.
      bool another = std::any_of(std::begin(known), std::end(known),
                                 [&](const auto& other) { return "f." + std::string(other.first) == name; });
      EXPECT_TRUE(another || contentTypeByExtension(name).empty()) << name;
    }
  }
  for (const char* name : {"f.", "f.woff2x", "f.verylongextension", ".", "", "a.html/"})
    EXPECT_EQ(contentTypeByExtension(name), "") << name;
}
