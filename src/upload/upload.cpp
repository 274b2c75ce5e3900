#include "upload/upload.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/strings.hpp"
#include "handlers/multipart.hpp"
#include "handlers/upload_protection.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

std::string checkFileName(std::string name) {
  for (char bad : {'\'', '"', '/', '\\', '|', ' '}) std::replace(name.begin(), name.end(), bad, '_');
  return name;
}

std::string uploadDirectoryName(std::int64_t milliseconds, const std::string& cleanedName) {
  return sha256Hex(std::to_string(milliseconds) + "-" + cleanedName);
}

namespace {

std::atomic<std::uint64_t> reserveMib{UploadReserve().mib};
std::atomic<std::uint64_t> reservePercent{UploadReserve().percent};

// Whether `more` bytes still fit on the file system of `fd` (or of the
// upload directory, or of the working directory before it exists) above
// the reserve. A file system that cannot say is taken to have room.
bool roomFor(std::uint64_t more, int fd = -1) {
  struct statvfs fs {};
  bool known = fd >= 0 ? ::fstatvfs(fd, &fs) == 0
                       : ::statvfs(std::string(kUploadDirectory).c_str(), &fs) == 0 || ::statvfs(".", &fs) == 0;
  if (!known) return true;
  std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  std::uint64_t total = static_cast<std::uint64_t>(fs.f_blocks) * unit;
  std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
  UploadReserve reserve{reserveMib.load(std::memory_order_relaxed), reservePercent.load(std::memory_order_relaxed)};
  std::uint64_t keep = reserve.bytesOf(total);
  return free >= keep && free - keep >= more;
}

void answer(Context& ctx, Status status, const nlohmann::json& body) {
  ctx.send(status, "application/json; charset=utf-8", jsonText(body));
}

void answerFull(Context& ctx) {
  static auto& refusals = metrics::counter("ostrivo_upload_refusals_total");
  refusals.fetch_add(1, std::memory_order_relaxed);
  logLine("upload refused: it would leave less free space than the reserve (upload_reserve_mib, upload_reserve_percent)");
  answer(ctx, Status::InsufficientStorage, {{"message", "Insufficient Storage"}});
}

// "upload file already exist <name>".
constexpr const char* kAlreadyExists = "upload file already exist %s";

// Files named *.unknow (any case) are counted but never stored.
bool hasUnknownExtension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string::npos && lower(std::string_view(name).substr(dot)) == ".unknow";
}

// Receives the body of one upload. The file part goes to a temporary file
// beside its target and is moved into place, exclusively, only once the
// whole body has arrived; anything else leaves nothing behind.
class UploadSink : public BodySink {
 public:
  UploadSink(std::string boundary, BudgetHold place)
      : place_(std::move(place)),
        parser_(
            std::move(boundary), [this](const MultipartPartHeader& h) { return onPart(h); },
            [this](std::string_view data, bool end) { onData(data, end); }) {}

  ~UploadSink() override { discard(); }

  void write(std::string_view piece) override { parser_.feed(piece); }

  void finish(Context& ctx, End end) override {
    if (end != End::Complete) return discard();
    if (full_) {
      discard();
      return answerFull(ctx);
    }
    if (!parser_.complete() || !found_) {
      discard();
      answer(ctx, Status::BadRequest, {{"message", "No file is received"}});
      return;
    }
    logf("Received file %s %lld bytes", sentName_.c_str(), size_);
    static auto& uploadBytes = metrics::counter("ostrivo_upload_bytes_total");
    uploadBytes.fetch_add(static_cast<std::uint64_t>(size_), std::memory_order_relaxed);
    if (cleaned_.empty()) return answer(ctx, Status::Ok, {{"ret", "file no name"}, {"path", "upload//"}, {"name", ""}});
    if (hasUnknownExtension(cleaned_))
      return answer(ctx, Status::Ok, {{"ret", "OK"}, {"path", "upload//"}, {"name", cleaned_}});
    std::string ret = store();
    answer(ctx, Status::Ok, {{"ret", ret}, {"path", target_}, {"name", cleaned_}});
  }

 private:
  bool onPart(const MultipartPartHeader& header) {
    // The first file of the field "file0" is the upload; the rest is skipped.
    if (found_ || header.name != "file0" || !header.filename) return false;
    found_ = true;
    sentName_ = *header.filename;
    cleaned_ = checkFileName(sentName_);
    if (cleaned_.empty() || hasUnknownExtension(cleaned_)) return true;  // counted, never stored
    std::string dir = "upload/" + uploadDirectoryName(nowMillis(), cleaned_);
    target_ = dir + "/" + cleaned_;
    if (cleaned_ == "." || cleaned_ == ".." || cleaned_.find('\0') != std::string::npos) {
      error_ = std::strerror(EINVAL);
      return true;
    }
    if (linkInfo(target_)) {
      exists_ = true;  // nothing will be written
      return true;
    }
    makeDirectory("upload");
    if (makeDirectory(dir)) createdDir_ = dir;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
      temp_ = dir + "/.upload-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
      fd_.reset(createNewFile(temp_, 0666));
      if (!fd_ && errno != EEXIST) break;
    }
    if (!fd_) {
      error_ = std::strerror(errno);
      temp_.clear();
    }
    return true;
  }

  void onData(std::string_view data, bool end) {
    size_ += static_cast<long long>(data.size());
    if (!fd_) return;
    // The reserve is looked at again every few MiB written: a body without a
    // length, or one the disk fills under, stops before crossing it.
    sinceLook_ += data.size();
    if (sinceLook_ >= kLookEvery) {
      sinceLook_ = 0;
      if (!roomFor(kLookEvery, fd_.get())) return stopFull();
    }
    if (!writeAll(fd_.get(), data.data(), data.size())) {
      if (errno == ENOSPC || errno == EDQUOT) return stopFull();
      error_ = std::strerror(errno);
      closeFile();
      return;
    }
    if (end) closeFile();
  }

  // No more room above the reserve: what was written goes now, the answer
  // (507) at the end of the body.
  void stopFull() {
    full_ = true;
    discard();
  }

  void closeFile() {
    if (!fd_) return;
    if (fd_.close() != 0 && error_.empty()) error_ = std::strerror(errno);
  }

  // The answer's `ret` for a body that arrived whole.
  std::string store() {
    closeFile();
    if (exists_) {
      logf(kAlreadyExists, cleaned_.c_str());
      return "File already exist";
    }
    if (error_.empty() && !temp_.empty()) {
      int err = renameNoReplace(temp_, target_);
      if (err == 0) {
        temp_.clear();
        createdDir_.clear();
        return "OK";
      }
      if (err == EEXIST) {
        discard();
        logf(kAlreadyExists, cleaned_.c_str());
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
    if (!temp_.empty()) removeFile(temp_);
    temp_.clear();
    if (!createdDir_.empty()) removeDirectory(createdDir_);
    createdDir_.clear();
  }

  static constexpr std::size_t kLookEvery = 4 << 20;

  // The temporary file's place in the budget, taken before the body is read.
  BudgetHold place_;
  MultipartParser parser_;
  bool found_ = false;
  bool full_ = false;
  std::size_t sinceLook_ = kLookEvery;  // the first piece is looked at too
  bool exists_ = false;
  std::string sentName_, cleaned_, target_, temp_, createdDir_, error_;
  long long size_ = 0;
  UniqueFd fd_;
};

}  // namespace

void setUploadReserve(const UploadReserve& reserve) {
  reserveMib.store(reserve.mib, std::memory_order_relaxed);
  reservePercent.store(reserve.percent, std::memory_order_relaxed);
}

void upload(Context& ctx) {
  auto boundary = formBoundary(ctx.header("Content-Type"));
  if (!boundary) {
    // Read nothing: the session closes the connection after this answer.
    answer(ctx, Status::BadRequest, {{"message", "No file is received"}});
    return;
  }
  // A body whose length is known and would cross the reserve is refused
  // before a byte of it is read or stored.
  auto length = parseDecimal<std::uint64_t>(ctx.header("Content-Length"));
  if (!roomFor(length ? *length : 0)) {
    answerFull(ctx);
    return;
  }
  // The client holds as many files as it may: it comes back later.
  auto place = ctx.holdPlace(Holding::File);
  if (!place) return ctx.answerBusy();
  ctx.bodySink = std::make_shared<UploadSink>(std::move(*boundary), std::move(*place));
}

}  // namespace ostrivo
