/*
 * Answers requests with files from disk or bytes in memory, under one set of rules for content
 * type, If-Modified-Since and Range. planAnswer sets the headers and either completes the answer
 * itself or tells the caller whether to send everything or a part; serveOpenFile and serveBytes
 * then supply the bytes. A static mount is a middleware that maps a path prefix to a directory: it
 * returns true to pass the request on and false once it has answered. A descriptor from
 * openRegularFile belongs to serveOpenFile as soon as it is passed there.
 */
#include "server/static_files.hpp"

#include <unistd.h>

#include <array>
#include <optional>

#include "platform/files.hpp"
#include "server/strings.hpp"

namespace ostrivo {

namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be in lower case and begin with their dot, since only the file name is lowered
// before the comparison. The order of the entries does not matter, as a match has to start at the
// last dot of the name. Types are views of literals, so they stay valid after a lookup returns.
constexpr std::array kTypes{
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".htm", "text/html; charset=utf-8"},
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".mjs", "text/javascript; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".txt", "text/plain; charset=utf-8"},
    ExtensionType{".xml", "text/xml; charset=utf-8"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".jpeg", "image/jpeg"},
    ExtensionType{".gif", "image/gif"},
    ExtensionType{".webp", "image/webp"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".ico", "image/vnd.microsoft.icon"},
    ExtensionType{".avif", "image/avif"},
    ExtensionType{".pdf", "application/pdf"},
    ExtensionType{".zip", "application/zip"},
    ExtensionType{".gz", "application/gzip"},
    ExtensionType{".apk", "application/vnd.android.package-archive"},
    ExtensionType{".wasm", "application/wasm"},
    ExtensionType{".mp4", "video/mp4"},
    ExtensionType{".webm", "video/webm"},
    ExtensionType{".m3u8", "application/vnd.apple.mpegurl"},
    ExtensionType{".ts", "video/mp2t"},
    ExtensionType{".mp3", "audio/mpeg"},
    ExtensionType{".woff", "font/woff"},
    ExtensionType{".woff2", "font/woff2"},
    ExtensionType{".ttf", "font/ttf"},
};

// suffix is lower case.
bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  // Reads this one date form only. Any other gives nullopt, and planAnswer then goes on as if the
  // header were not there.
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC; mktime would shift them by the server's time zone.
  return timegm(&tm);
}

// Both ends are included, as in the header, so the length is last - first + 1.
struct ByteRange {
  std::uint64_t first, last;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt when the header
// asks for something else (then the whole file is sent).
std::optional<std::optional<ByteRange>> parseRange(std::string_view header, std::uint64_t size) {
  // The outer optional is empty when the header is to be ignored; the inner one is empty when the
  // range is understood but cannot be met, which becomes a 416.
  if (header.substr(0, 6) != "bytes=" || header.find(',') != std::string_view::npos) return std::nullopt;
  std::string_view wanted = header.substr(6);
  std::size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parseDecimal<std::uint64_t>(wanted.substr(0, dash));
  auto last = parseDecimal<std::uint64_t>(wanted.substr(dash + 1));
  if (!first) {
    if (!last || *last == 0) return std::optional<ByteRange>();  // unsatisfiable
    // The last n bytes of an empty file are the whole (empty) file: no range
    // "0-(size-1)" can name them.
    if (size == 0) return std::nullopt;
    // With a size of 1000, "bytes=-200" gives 800-999, and "bytes=-5000" is cut to the whole file,
    // 0-999.
    std::uint64_t n = std::min(*last, size);
    return std::optional<ByteRange>(ByteRange{size - n, size - 1});
  }
  if (*first >= size) return std::optional<ByteRange>();
  // With a size of 1000, "bytes=500-" gives 500-999 and "bytes=900-2000" gives 900-999. The test
  // above has ruled out size 0, so size - 1 cannot wrap.
  std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  // A backward range such as "bytes=500-100" is malformed rather than out of reach, so it is
  // ignored and the whole file is sent.
  if (end < *first) return std::nullopt;
  return std::optional<ByteRange>(ByteRange{*first, end});
}

// Shared by files and embedded bytes: the conditional and range rules.
// Returns false when the answer is already complete (304/416).
enum class Plan { Full, Partial, Done };
// Done means that ctx already holds the answer. For Partial, range is filled in and Content-Range
// set; for Full, range is left alone. In both of these the caller still has to send the bytes.
Plan planAnswer(Context& ctx, std::string_view name, std::string_view head, std::uint64_t size, std::time_t modified,
                ByteRange& range) {
  std::string_view type = contentTypeByExtension(name);
  // The content is looked at only when the extension is missing or not in the table.
  if (type.empty()) type = sniffContentType(head);
  ctx.res.set(http::field::content_type, type);
  // Embedded files have no modification time (0): no Last-Modified.
  if (modified > 0) ctx.res.set(http::field::last_modified, httpDate(modified));
  ctx.res.set(http::field::accept_ranges, "bytes");
  auto ims = ctx.header(http::field::if_modified_since);
  bool getOrHead = ctx.isGet() || ctx.req.method() == http::verb::head;
  // Tested before Range, so a client whose copy is current gets a 304 even when it asks for a
  // part.
  if (getOrHead && modified > 0 && !ims.empty()) {
    auto since = parseHttpDate(ims);
    // Equal times count as unchanged, because clients send back the Last-Modified value they were
    // given.
    if (since && modified <= *since) {
      // A 304 has no body for the type to describe.
      ctx.res.erase(http::field::content_type);
      ctx.sendEmpty(http::status::not_modified);
      return Plan::Done;
    }
  }
  auto rangeHeader = ctx.header(http::field::range);
  if (getOrHead && !rangeHeader.empty()) {
    auto parsed = parseRange(rangeHeader, size);
    if (parsed && !*parsed) {
      ctx.res.set(http::field::content_range, "bytes */" + std::to_string(size));
      ctx.send(http::status::range_not_satisfiable, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return Plan::Done;
    }
    if (parsed) {
      range = **parsed;
      // The first 100 bytes of 1000 read "bytes 0-99/1000".
      ctx.res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.last) + "/" + std::to_string(size));
      return Plan::Partial;
    }
  }
  return Plan::Full;
}

// Files up to this size are read whole into the answer: one read, one write.
constexpr std::uint64_t kSmallFile = 256 * 1024;

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  for (const auto& entry : kTypes)
    if (endsWithNoCase(name, entry.extension) && name.size() - entry.extension.size() == dot) return entry.type;
  return {};
}

std::string_view sniffContentType(std::string_view head) {
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\r' || trimmed[0] == '\n'))
    trimmed.remove_prefix(1);
  // p must be in lower case, as only the text is lowered.
  auto startsNoCase = [&](std::string_view p) { return lower(trimmed.substr(0, p.size())) == p; };
  if (startsNoCase("<!doctype html") || startsNoCase("<html") || startsNoCase("<head") || startsNoCase("<body"))
    return "text/html; charset=utf-8";
  // Signatures are compared with the untrimmed head, since they count only at the very first byte;
  // just the HTML tests skip leading blanks.
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (head.substr(0, 4) == "GIF8") return "image/gif";
  if (head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 4) == "PK\x03\x04") return "application/zip";
  // Control bytes that plain text does not use mark the data as binary; 0x1b, the escape of
  // terminal colours, is let through. Bytes from 0x80 up pass as well, so UTF-8 stays text, and
  // the loop variable has to be unsigned for that. An empty head ends up as text/plain.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Compares whole elements, split at slashes and backslashes: "a/../b" is true, "a..b/c" is false.
bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  // start may equal the size, for the empty element after a trailing slash; the step past end then
  // stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buffer, n);
}

namespace {

// Answers with an open file and closes it (or hands it to the answer).
bool serveOpenFile(Context& ctx, int fd, const FileInfo& info, const std::string& fsPath) {
  std::uint64_t size = static_cast<std::uint64_t>(info.size);
  std::string body;
  bool small = size <= kSmallFile;
  if (small) {
    body.resize(size);
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd, body.data() + got, size - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    // The file may have shrunk since its size was taken. Going by what was read keeps the ranges
    // and Content-Range in step with the bytes in body.
    size = got;
  }
  std::string head = small ? body.substr(0, 512) : std::string(512, '\0');
  if (!small) {
    // pread does not move the descriptor's offset, so this look at the head does not shift where
    // the file body starts reading.
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ByteRange range{};
  Plan plan = planAnswer(ctx, fsPath, head, size, static_cast<std::time_t>(info.modifiedSeconds()), range);
  if (plan == Plan::Done) {
    ::close(fd);
    return true;
  }
  if (plan == Plan::Partial) {
    std::string part(range.last - range.first + 1, '\0');
    if (small) {
      part = body.substr(range.first, part.size());
    } else {
      ssize_t n = ::pread(fd, part.data(), part.size(), static_cast<off_t>(range.first));
      part.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    ctx.send(http::status::partial_content, "", std::move(part));
    return true;
  }
  if (small) {
    ::close(fd);
    ctx.send(http::status::ok, "", std::move(body));
    return true;
  }
  beast::error_code ec;
  http::file_body::value_type file;
  beast::file_posix posix;
  posix.native_handle(fd);  // takes ownership of fd
  file.reset(std::move(posix), ec);
  // The file objects own the descriptor by now and close it when they go, so the caller must not
  // close it after a false.
  if (ec) return false;
  // Takes over the headers planAnswer put on ctx.res; finishAnswer sends fileRes in place of
  // ctx.res when it is set.
  ctx.fileRes.emplace(ctx.res.base(), std::move(file));
  ctx.fileRes->result(http::status::ok);
  // No send runs on this path, so the flag that the router checks has to be set here.
  ctx.answered = true;
  return true;
}

}  // namespace

// False means that nothing was answered, and the caller must do so: either no regular file could
// be opened, or its handover failed, in which case ctx.res already carries headers for it.
bool serveFile(Context& ctx, const std::string& fsPath) {
  FileInfo info;
  int fd = openRegularFile(fsPath, info);
  return fd >= 0 && serveOpenFile(ctx, fd, info, fsPath);
}

// The bytes sent are copied into the answer, so data has to last only for this call. A modified of
// 0 turns off the If-Modified-Since check along with Last-Modified.
void serveBytes(Context& ctx, std::string_view name, std::string_view data, std::time_t modified) {
  ByteRange range{};
  Plan plan = planAnswer(ctx, name, data.substr(0, 512), data.size(), modified, range);
  if (plan == Plan::Done) return;
  if (plan == Plan::Partial) {
    ctx.send(http::status::partial_content, "", std::string(data.substr(range.first, range.last - range.first + 1)));
    return;
  }
  ctx.send(http::status::ok, "", std::string(data));
}

Middleware makeStaticMount(std::string prefix, std::string directory) {
  return [prefix = std::move(prefix), directory = std::move(directory)](Context& ctx) {
    std::string_view path = ctx.path;
    if (path.substr(0, prefix.size()) != prefix) return true;
    std::string_view rest = path.substr(prefix.size());
    if (hasDotDotElement(rest)) return true;  // never a path outside the mount
    std::string fsPath = directory;
    // A prefix of "/static" leaves "/a.css" and one of "/static/" leaves "a.css"; both become
    // directory + "/a.css".
    if (rest.empty() || rest[0] != '/') fsPath += '/';
    fsPath += rest;
    // One open tells both whether the mount holds the file and gives it.
    FileInfo info;
    int fd = openRegularFile(fsPath, info);
    // A file the mount does not have is no error: the request goes on to the next step, so mounts
    // can be layered.
    if (fd < 0) return true;
    // The served name is rest with a leading "/" (added when missing).
    bool indexPage = rest == "index.html" || (rest.size() >= 11 && rest.substr(rest.size() - 11) == "/index.html");
    if (indexPage) {
      // Back to the directory form, which the directory index page answers.
      ::close(fd);
      // The relative target resolves against the request's own path: "/docs/index.html?a=1" leads
      // to "/docs/?a=1".
      ctx.redirect(http::status::moved_permanently, ctx.rawQuery.empty() ? "./" : "./?" + ctx.rawQuery);
      return false;
    }
    // The file was found but could not be handed over; answering here keeps a later step from
    // taking the path.
    if (!serveOpenFile(ctx, fd, info, fsPath))
      ctx.send(http::status::internal_server_error, "text/plain; charset=utf-8", "500 Internal Server Error");
    return false;
  };
}

}  // namespace ostrivo
