// A file descriptor with one owner: closed when its owner ends or takes
// another, or handed on by moving it or by release(). Closing keeps errno as
// it was, so an owner that ends on an error path does not hide the error's
// cause; close() closes now for a caller that needs close's own result.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrivo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; -1 when none is held.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any, and unless it is fd) and holds fd.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes now: 0, or -1 with errno from close (a write's late error).
  int close() { return fd_ < 0 ? 0 : ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace ostrivo
