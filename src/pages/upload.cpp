/*
 * Streams one multipart upload from the request body to disk and answers in JSON. upload() looks
 * for a boundary in the content type and hangs an UploadSink on the context; write() then feeds
 * each piece to the parser, whose callbacks pick the file part and fill a temporary file. finish()
 * settles the outcome when the body ends, renaming that file into place or removing it. Trouble
 * met while receiving is only recorded, in exists_ and error_, until store() turns it into the
 * answer. uploadMount() stands apart and wraps the middleware that gets paths beginning with
 * /upload.
 */
#include "pages/upload.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server/digest.hpp"
#include "server/json_text.hpp"
#include "pages/multipart.hpp"
#include "platform/files.hpp"
#include "server/log.hpp"

namespace ostrivo {

// Replaces one character by one, so "a/b c.txt" becomes "a_b_c.txt"; "." and ".." pass unchanged
// and are refused in onPart().
std::string checkFileName(std::string name) {
  for (char bad : {'\'', '"', '/', '\\', '|', ' '}) std::replace(name.begin(), name.end(), bad, '_');
  return name;
}

// The same cleaned name in the same millisecond gives the same directory, so callers must expect
// it to exist.
std::string uploadDirectoryName(long long milliseconds, const std::string& cleanedName) {
  return sha256Hex(std::to_string(milliseconds) + "-" + cleanedName);
}

Middleware uploadMount(Middleware mount) {
  return [mount = std::move(mount)](Context& ctx) {
    if (ctx.path.compare(0, 7, "/upload") != 0) return true;  // the mount's own prefix test, early
    // Set before the mount runs, because it may send the answer itself; a false return leaves both
    // headers in place.
    ctx.res.set("X-Content-Type-Options", "nosniff");
    ctx.res.set("Content-Security-Policy", "sandbox");
    if (!mount(ctx)) return false;
    // Not an uploaded file: whatever answers later is no upload.
    ctx.res.erase("X-Content-Type-Options");
    ctx.res.erase("Content-Security-Policy");
    return true;
  };
}

namespace {

void answer(Context& ctx, http::status status, const nlohmann::json& body) {
  ctx.send(status, "application/json; charset=utf-8", jsonText(body));
}

long long nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Only the last extension counts, in either case: "a.UNKNOW" matches, "a.unknow.txt" does not.
bool hasUnknowExtension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".unknow";
}

// Receives the body of one upload. The file part goes to a temporary file
// beside its target and is moved into place, exclusively, only once the
// whole body has arrived; anything else leaves nothing behind.
class UploadSink : public BodySink {
 public:
  // The callbacks hold this, so the sink must stay at the address where it was built.
  explicit UploadSink(std::string boundary)
      : parser_(
            std::move(boundary), [this](const MultipartPartHeader& h) { return onPart(h); },
            [this](std::string_view data, bool end) { onData(data, end); }) {}

  ~UploadSink() override { discard(); }

  void write(std::string_view piece) override { parser_.feed(piece); }

  void finish(Context& ctx, End end) override {
    // A body cut short gets no answer, only the cleanup.
    if (end != End::Complete) return discard();
    if (!parser_.complete() || !found_) {
      discard();
      answer(ctx, http::status::bad_request, {{"message", "No file is received"}});
      return;
    }
    logf("Received file %s %lld bytes", sentName_.c_str(), size_);
    // onPart() opened nothing for an empty or ".unknow" name, so both are answered here without
    // store().
    if (cleaned_.empty()) return answer(ctx, http::status::ok, {{"ret", "file no name"}, {"path", "upload//"}, {"name", ""}});
    if (hasUnknowExtension(cleaned_))
      return answer(ctx, http::status::ok, {{"ret", "OK"}, {"path", "upload//"}, {"name", cleaned_}});
    std::string ret = store();
    answer(ctx, http::status::ok, {{"ret", ret}, {"path", target_}, {"name", cleaned_}});
  }

 private:
  bool onPart(const MultipartPartHeader& header) {
    // The first file of the field "file0" is the upload; the rest is skipped.
    if (found_ || header.name != "file0" || !header.filename) return false;
    found_ = true;
    sentName_ = *header.filename;
    cleaned_ = checkFileName(sentName_);
    if (cleaned_.empty() || hasUnknowExtension(cleaned_)) return true;  // counted, never stored
    std::string dir = "upload/" + uploadDirectoryName(nowMilliseconds(), cleaned_);
    target_ = dir + "/" + cleaned_;
    // These names cannot be a file in dir, and a NUL would cut the path short in the system calls.
    // With error_ set and temp_ empty, store() reports a save error.
    if (cleaned_ == "." || cleaned_ == ".." || cleaned_.find('\0') != std::string::npos) {
      error_ = std::strerror(EINVAL);
      return true;
    }
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0) {
      exists_ = true;  // nothing will be written
      return true;
    }
    ::mkdir("upload", 0777);
    // Remembered only when this call made it, so discard() leaves a directory that was already
    // there.
    if (::mkdir(dir.c_str(), 0777) == 0) createdDir_ = dir;
    // Shared by all sinks of the process; with the process id it keeps temporary names apart, and
    // O_EXCL catches leftovers.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_ = dir + "/.upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      // No file was created under this name, so discard() must not unlink it.
      temp_.clear();
    }
    return true;
  }

  void onData(std::string_view data, bool end) {
    // Counted even when nothing is being stored, for the log line in finish().
    size_ += static_cast<long long>(data.size());
    if (fd_ < 0) return;
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::strerror(n < 0 ? errno : EIO);
        // With fd_ back at -1 the later pieces are ignored, while error_ keeps the reason for
        // store().
        closeFile();
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (end) closeFile();
  }

  void closeFile() {
    if (fd_ < 0) return;
    // An earlier write error is kept, as it is the first cause.
    if (::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    fd_ = -1;
  }

  // The answer's `ret` for a body that arrived whole.
  std::string store() {
    // Closed before the rename, so that an error reported only by close() still stops the file
    // from being published.
    closeFile();
    if (exists_) {
      logf("upload file already exist %s", cleaned_.c_str());
      return "File already exist";
    }
    if (error_.empty() && !temp_.empty()) {
      int err = renameNoReplace(temp_, target_);
      if (err == 0) {
        // Forgetting both names keeps the destructor's discard() away from the stored file.
        temp_.clear();
        createdDir_.clear();
        return "OK";
      }
      if (err == EEXIST) {
        discard();
        logf("upload file already exist %s", cleaned_.c_str());
        return "File already exist";
      }
      error_ = std::strerror(err);
    }
    discard();
    logf("upload error %s", error_.c_str());
    return "File save error";
  }

  // Removes what this upload wrote; the directory only when we made it and
  // it stayed empty.
  void discard() {
    closeFile();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    // rmdir() fails on a directory that holds anything, so another upload's file there survives.
    if (!createdDir_.empty()) ::rmdir(createdDir_.c_str());
    createdDir_.clear();
  }

  MultipartParser parser_;
  bool found_ = false;
  bool exists_ = false;
  std::string sentName_, cleaned_, target_, temp_, createdDir_, error_;
  long long size_ = 0;
  int fd_ = -1;
};

}  // namespace

void upload(Context& ctx) {
  auto boundary = formBoundary(ctx.header(http::field::content_type));
  if (!boundary) {
    // Read nothing: the session closes the connection after this answer.
    answer(ctx, http::status::bad_request, {{"message", "No file is received"}});
    return;
  }
  ctx.bodySink = std::make_shared<UploadSink>(std::move(*boundary));
}

}  // namespace ostrivo
