#include "handlers/static_files.hpp"

#include <unistd.h>

#include <charconv>
#include <optional>

#include "base/http_date.hpp"
#include "base/strings.hpp"
#include "handlers/conditional.hpp"
#include "handlers/content_coding.hpp"
#include "handlers/embedded.hpp"
#include "handlers/mime_types.hpp"
#include "handlers/not_found.hpp"
#include "handlers/upload_protection.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

namespace {

struct ByteRange {
  std::uint64_t first, last;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt when the header
// asks for something else (then the whole file is sent).
std::optional<std::optional<ByteRange>> parseRange(std::string_view header, std::uint64_t size) {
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
    std::uint64_t n = std::min(*last, size);
    return std::optional<ByteRange>(ByteRange{size - n, size - 1});
  }
  if (*first >= size) return std::optional<ByteRange>();
  std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  if (end < *first) return std::nullopt;
  return std::optional<ByteRange>(ByteRange{*first, end});
}

// The form of a resource an answer carries: its coding and entity tag, and
// whether the choice depended on Accept-Encoding (then caches must know).
struct Variant {
  Coding coding = Coding::Identity;
  std::string etag;  // quoted; empty: no tag
  bool varies = false;
};

// Shared by files and embedded bytes: the validators, the preconditions and
// the range rules. A variant in a coding other than identity is never ranged
// (the caller chooses identity when the request has a Range header).
enum class Plan { Full, Partial, Done };
Plan planAnswer(Context& ctx, std::string_view type, std::uint64_t size, std::time_t modified, const Variant& variant,
                ByteRange& range) {
  ctx.res.set("Content-Type", type);
  // Embedded files have no modification time (0): no Last-Modified.
  if (modified > 0) ctx.res.set("Last-Modified", httpDate(modified));
  if (!variant.etag.empty()) ctx.res.set("ETag", variant.etag);
  if (variant.varies) varyOnAcceptEncoding(ctx);
  ctx.res.set("Accept-Ranges", "bytes");
  bool getOrHead = ctx.isGet() || ctx.req.method() == Method::Head;
  Precondition verdict = evaluatePreconditions(ctx.req, Validators{variant.etag, modified});
  if (answerPrecondition(ctx, verdict)) return Plan::Done;
  auto rangeHeader = ctx.header("Range");
  if (getOrHead && !rangeHeader.empty() && verdict == Precondition::Proceed && variant.coding == Coding::Identity) {
    auto parsed = parseRange(rangeHeader, size);
    if (parsed && !*parsed) {
      ctx.res.set("Content-Range", "bytes */" + std::to_string(size));
      ctx.send(Status::RangeNotSatisfiable, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return Plan::Done;
    }
    if (parsed) {
      range = **parsed;
      ctx.res.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(size));
      return Plan::Partial;
    }
  }
  if (variant.coding != Coding::Identity) ctx.res.set("Content-Encoding", codingName(variant.coding));
  return Plan::Full;
}

std::string_view typeOf(std::string_view name, std::string_view head) {
  std::string_view type = contentTypeByExtension(name);
  return type.empty() ? sniffContentType(head) : type;
}

// A byte range asks for identity bytes: no coding is offered then.
bool asksForRange(const Context& ctx) { return !ctx.header("Range").empty(); }

void answerInMemory(Context& ctx, std::string_view type, std::string_view bytes, std::time_t modified,
                    const Variant& variant) {
  ByteRange range{};
  Plan plan = planAnswer(ctx, type, bytes.size(), modified, variant, range);
  if (plan == Plan::Done) return;
  if (plan == Plan::Partial) {
    ctx.send(Status::PartialContent, "", std::string(bytes.substr(range.first, range.last - range.first + 1)));
    return;
  }
  ctx.send(Status::Ok, "", std::string(bytes));
}

// Files up to this size are read whole into the answer: one read, one write.
constexpr std::uint64_t kSmallFile = 256 * 1024;

}  // namespace

bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Reads up to size bytes at offset; fewer when the file is shorter.
std::string readAt(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Bytes of an open file as the answer, read piece by piece while they are
// sent; the descriptor is handed to the answer.
void answerFileRange(Context& ctx, Status status, UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  ctx.sendFileRange(status, std::move(fd), offset, length);
  ctx.answered = true;
}

// The whole of an open file as the answer; the descriptor is handed to the
// answer or closed.
void answerWholeFile(Context& ctx, UniqueFd fd, std::uint64_t size) {
  if (size <= kSmallFile) {
    std::string body = readAt(fd.get(), 0, size);
    fd.reset();
    ctx.send(Status::Ok, "", std::move(body));
    return;
  }
  answerFileRange(ctx, Status::Ok, std::move(fd), 0, size);
}

// The identity tag of a site file: its modification time and size in
// hexadecimal, as a file server without the bytes at hand makes it. Made for
// every file answer, so without a format string.
std::string fileTagBase(const FileInfo& info) {
  char text[2 * 16 + 1];
  char* end = std::to_chars(text, text + 16, static_cast<unsigned long long>(info.modifiedNs), 16).ptr;
  *end++ = '-';
  end = std::to_chars(end, end + 16, static_cast<unsigned long long>(info.size), 16).ptr;
  return std::string(text, end);
}

struct Sibling {
  Coding coding = Coding::Identity;
  UniqueFd fd;
  FileInfo info;
};

// The precompressed sibling (name.br, name.gz) in the coding the client
// prefers, among those not older than the file; on-the-fly compression
// competes when `onTheFly`. Returns the chosen coding; a sibling's descriptor
// in `sibling` when one was chosen.
Coding chooseSiteCoding(Context& ctx, const std::string& fsPath, const FileInfo& info, bool onTheFly, Variant& variant,
                        Sibling& sibling) {
  std::string_view acceptEncoding = ctx.header("Accept-Encoding");
  if (trim(acceptEncoding).empty()) return Coding::Identity;
  auto usable = [&](Coding coding) {
    auto found = fileInfo(fsPath + std::string(codingSuffix(coding)));
    return found && found->isRegular && found->modifiedNs >= info.modifiedNs;
  };
  bool brotli = usable(Coding::Brotli), gzip = usable(Coding::Gzip);
  if (brotli || gzip) variant.varies = true;
  Coding coding = negotiateCoding(acceptEncoding, {gzip || onTheFly, brotli || onTheFly});
  if ((coding == Coding::Brotli && brotli) || (coding == Coding::Gzip && gzip)) {
    FileInfo siblingInfo;
    UniqueFd fd(openRegularFile(fsPath + std::string(codingSuffix(coding)), siblingInfo));
    if (fd && siblingInfo.modifiedNs >= info.modifiedNs) {
      sibling = Sibling{coding, std::move(fd), siblingInfo};
      return coding;
    }
    fd.reset();  // replaced by an older one meanwhile
    if (!onTheFly) return Coding::Identity;
  }
  return coding;
}

// A site file found: held whole by the content snapshot (no descriptor), or open.
struct SiteFile {
  UniqueFd fd;
  FileInfo info;
  SharedBytes held;
  bool found = false;
};

// A small file the snapshot holds comes from memory; otherwise one open
// tells both whether the file is there and gives it.
SiteFile findSiteFile(const std::string& fsPath) {
  SiteFile file;
  if (auto held = heldSmallFile(fsPath, kSmallFile)) {
    file.info = held->info;
    file.held = std::move(held->content);
    file.found = true;
    return file;
  }
  file.fd.reset(openRegularFile(fsPath, file.info));
  file.found = static_cast<bool>(file.fd);
  return file;
}

// Answers with a found site file; its descriptor is closed or handed to the
// answer.
void serveSiteFile(Context& ctx, SiteFile&& file, const std::string& fsPath) {
  // Whichever route reaches an uploaded file, it goes out protected.
  if (inUploadDirectory(fsPath)) addUploadProtections(ctx.res);
  UniqueFd& fd = file.fd;
  const FileInfo& info = file.info;
  std::uint64_t size = static_cast<std::uint64_t>(info.size);
  bool small = !fd || size <= kSmallFile;
  // A small file whole (as the snapshot holds it, or read now), else its head.
  SharedBytes whole = fd ? nullptr : std::move(file.held);
  std::string head;
  if (fd && small) whole = std::make_shared<const std::string>(readAt(fd.get(), 0, size));
  if (fd && !small) head = readAt(fd.get(), 0, 512);
  std::string_view body = whole ? std::string_view(*whole) : std::string_view(head);
  if (small) size = body.size();
  std::string_view type = typeOf(fsPath, std::string_view(body).substr(0, 512));
  std::time_t modified = static_cast<std::time_t>(info.modifiedSeconds());

  Variant variant;
  std::string base = fileTagBase(info);
  // Compressed on the fly: text read whole, large enough to gain, for GET
  // only (a HEAD answer has no body to compress).
  bool compressible = small && size >= kCompressMinSize && compressibleType(type);
  variant.varies = compressible;
  Sibling sibling;
  bool getOrHead = ctx.isGet() || ctx.req.method() == Method::Head;
  if (getOrHead && !asksForRange(ctx))
    variant.coding = chooseSiteCoding(ctx, fsPath, info, compressible && ctx.isGet(), variant, sibling);
  if (sibling.fd) {
    fd.reset();
    variant.etag = codedEntityTag(base + "-" + fileTagBase(sibling.info), sibling.coding);
    ByteRange unused{};
    if (planAnswer(ctx, type, static_cast<std::uint64_t>(sibling.info.size), modified, variant, unused) == Plan::Done)
      return;
    answerWholeFile(ctx, std::move(sibling.fd), static_cast<std::uint64_t>(sibling.info.size));
    return;
  }
  variant.etag = codedEntityTag(base, variant.coding);
  ByteRange range{};
  Plan plan = planAnswer(ctx, type, size, modified, variant, range);
  if (plan == Plan::Done) {
    fd.reset();
    return;
  }
  if (plan == Plan::Partial) {
    std::uint64_t length = range.last - range.first + 1;
    if (!small) {
      // A range of a large file (a video's "bytes=0-") is never read whole.
      answerFileRange(ctx, Status::PartialContent, std::move(fd), range.first, length);
      return;
    }
    fd.reset();
    ctx.sendHeld(Status::PartialContent, std::move(whole), range.first, length);
    return;
  }
  if (variant.coding != Coding::Identity) {
    fd.reset();
    std::string coded = compressFast(variant.coding, body);
    if (coded.size() < body.size()) {
      ctx.send(Status::Ok, "", std::move(coded));
    } else {
      // Rare: incompressible text. The identity form goes out, tagged as such.
      ctx.res.erase("Content-Encoding");
      ctx.res.set("ETag", codedEntityTag(base, Coding::Identity));
      ctx.sendHeld(Status::Ok, std::move(whole), 0, size);
    }
    return;
  }
  if (small) {
    fd.reset();
    ctx.sendHeld(Status::Ok, std::move(whole), 0, size);
    return;
  }
  answerWholeFile(ctx, std::move(fd), size);
}

}  // namespace

bool serveFile(Context& ctx, const std::string& fsPath) {
  SiteFile file = findSiteFile(fsPath);
  if (!file.found) return false;
  serveSiteFile(ctx, std::move(file), fsPath);
  return true;
}

void serveEmbeddedFile(Context& ctx, const EmbeddedFile& file) {
  Variant variant;
  variant.varies = !file.gzip.empty() || !file.brotli.empty();
  if (variant.varies && !asksForRange(ctx))
    variant.coding = negotiateCoding(ctx.header("Accept-Encoding"), {!file.gzip.empty(), !file.brotli.empty()});
  variant.etag = embeddedEntityTag(file, variant.coding);
  answerInMemory(ctx, typeOf(file.path, file.data.substr(0, 512)), embeddedCoded(file, variant.coding), 0, variant);
}

Middleware makeStaticMount(std::string prefix, std::string directory) {
  return [prefix = std::move(prefix), directory = std::move(directory)](Context& ctx) {
    std::string_view path = ctx.path;
    if (path.substr(0, prefix.size()) != prefix) return true;
    std::string_view rest = path.substr(prefix.size());
    if (hasDotDotElement(rest)) return true;  // never a path outside the mount
    std::string fsPath = directory;
    if (rest.empty() || rest[0] != '/') fsPath += '/';
    fsPath += rest;
    SiteFile file = findSiteFile(fsPath);
    if (!file.found) return true;
    // The served name is rest with a leading "/" (added when missing).
    bool indexPage = rest == "index.html" || (rest.size() >= 11 && rest.substr(rest.size() - 11) == "/index.html");
    // An uploaded index.html is a file like any other: its directory has no page.
    if (indexPage && !inUploadDirectory(fsPath)) {
      // Back to the directory form, which the directory index page answers.
      ctx.redirect(Status::MovedPermanently, ctx.rawQuery.empty() ? "./" : "./?" + ctx.rawQuery);
      return false;
    }
    serveSiteFile(ctx, std::move(file), fsPath);
    return false;
  };
}

void serveEmbedded(Context& ctx) {
  std::string name = ctx.param("filepath").substr(1);  // "/css/page.css" -> "css/page.css"
  // The tree served here is the css folder of the embedded set.
  bool inTree = name == "css" || name.rfind("css/", 0) == 0;
  if (inTree && name.back() != '/' && embeddedFolder(name)) {
    // A folder is never listed; its directory form is answered by the
    // directory index step.
    std::string location = "/fixed/" + name + "/";
    if (!ctx.rawQuery.empty()) location += "?" + ctx.rawQuery;
    ctx.redirect(Status::MovedPermanently, location);
    return;
  }
  const EmbeddedFile* file = findEmbeddedFile(name);
  if (!file || !inTree) {
    answerNotFound(ctx);
    return;
  }
  serveEmbeddedFile(ctx, *file);
}

}  // namespace ostrivo
