// An answer body that is a byte range of an open file, read piece by piece:
// a large file, or a large range of one, never sits in memory whole. The
// range owns the descriptor and closes it.
//
// Or a byte range of bytes held in memory (a file of the content snapshot, a
// kept page), written straight from where they are held: the range keeps its
// own reference, so the bytes stay whole while the answer is written even
// when their holder drops or replaces them meanwhile.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "net/connection_budget.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace ostrivo {

class BodyRange {
 public:
  BodyRange() = default;
  BodyRange(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}
  // The range must lie within the bytes.
  BodyRange(SharedBytes bytes, std::uint64_t offset, std::uint64_t length)
      : bytes_(std::move(bytes)), offset_(offset), length_(length) {}
  std::uint64_t size() const { return length_; }
  // The range itself when it is of bytes held in memory; empty when it is
  // of a file (or empty).
  std::string_view held() const {
    if (!bytes_) return {};
    return std::string_view(*bytes_).substr(static_cast<std::size_t>(offset_), static_cast<std::size_t>(length_));
  }
  bool isHeld() const { return static_cast<bool>(bytes_); }
  // The file's place in the budget, given back with the descriptor.
  void keepPlace(BudgetHold place) { place_ = std::move(place); }
  // Copies up to `size` bytes from `position` in the range; the count, 0
  // at the end of the file, or -1 with errno.
  ssize_t readAt(std::uint64_t position, void* into, std::size_t size) const {
    if (bytes_) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - std::min(position, length_)));
      std::memcpy(into, bytes_->data() + offset_ + position, n);
      return static_cast<ssize_t>(n);
    }
    ssize_t n;
    do {
      n = ::pread(fd_.get(), into, size, static_cast<off_t>(offset_ + position));
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  // Declared first, so that it is given back after the descriptor closes.
  BudgetHold place_;
  UniqueFd fd_;
  SharedBytes bytes_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace ostrivo
